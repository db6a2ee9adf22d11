// Password sign-in and device pairing on the page, in Chromium, with the
// pairing timer on a fake clock.
'use strict';

const assert = require('node:assert/strict');
const { pageSuite, signedInSnapshot } = require('./harness.js');

const pageTest = pageSuite();

async function fillSignIn(shell) {
  await shell.page.fill('#email', '  ann@marbleworks.example ');
  await shell.page.fill('#password', ' p@ss word ');
}

pageTest('sign-in sends trimmed fields, the password as typed, then refreshes and checks for updates', async (shell) => {
  shell.state.allow_custom_api_url = true;
  await shell.load();
  await shell.click('#advanced-settings summary');
  await shell.page.fill('#api-url', '  https://api.zellow.cloud/api/v1/  ');
  await fillSignIn(shell);
  shell.defer('login');
  await shell.page.click('#login-btn');
  await shell.until(() => shell.deferred.login.length === 1, 'login');
  assert.equal(await shell.text('#login-btn'), 'Signing in…');
  assert.equal(await shell.page.isDisabled('#login-btn'), true);

  shell.state = signedInSnapshot();
  shell.calls.length = 0;
  await shell.resolveNext('login', null);
  await shell.idle();
  assert.deepEqual(shell.calls.map((c) => c.command),
    ['get_state', 'list_drive_folders', 'check_for_update']);
  assert.equal(await shell.page.inputValue('#password'), '');
  assert.equal(await shell.text('#login-btn'), 'Sign in');
  assert.equal(await shell.page.isDisabled('#login-btn'), false);
  assert.equal(await shell.visible('drive-section'), true);
});

pageTest('sign-in arguments are exactly the three named fields', async (shell) => {
  await shell.load();
  await fillSignIn(shell);
  shell.on('login', () => { throw { error: 'Invalid email or password.' }; });
  await shell.page.press('#password', 'Enter');
  await shell.idle();
  assert.deepEqual(shell.callsOf('login'), [{
    command: 'login',
    args: { apiUrl: 'https://api.zellow.cloud/api/v1', email: 'ann@marbleworks.example', password: ' p@ss word ' },
  }]);
  assert.equal(await shell.errorLine(), 'Invalid email or password.');
  assert.equal(await shell.page.inputValue('#password'), ' p@ss word ', 'a failed sign-in keeps the password');
  assert.equal(await shell.text('#login-btn'), 'Sign in');
  assert.equal(await shell.page.isDisabled('#login-btn'), false);

  shell.on('login', () => null);
  await shell.click('#login-btn');
  assert.equal(await shell.errorLine(), null, 'the next attempt clears the error');
});

pageTest('Enter in either sign-in field signs in', async (shell) => {
  await shell.load();
  await fillSignIn(shell);
  shell.on('login', () => { throw { error: 'Invalid email or password.' }; });
  for (const field of ['#email', '#password']) {
    await shell.page.press(field, 'Enter');
    await shell.idle();
  }
  const want = { apiUrl: 'https://api.zellow.cloud/api/v1', email: 'ann@marbleworks.example', password: ' p@ss word ' };
  assert.deepEqual(shell.callsOf('login').map((c) => c.args), [want, want]);
  await shell.page.press('#email', 'Tab');
  await shell.idle();
  assert.equal(shell.callsOf('login').length, 2, 'other keys submit nothing');
});

// How command errors of any shape read in the error line.
const ERROR_SHAPES = [
  { name: 'text', error: 'This build only accepts the official Corvane API over HTTPS.', want: 'This build only accepts the official Corvane API over HTTPS.' },
  { name: 'object with a message', error: { message: 'login failed (HTTP 500)', code: 5 }, want: 'login failed (HTTP 500)' },
  { name: 'object without a message', error: { kind: 'Io', message: 7 }, want: '{"kind":"Io","message":7}' },
  { name: 'number', error: 42, want: '42' },
  { name: 'null', error: null, want: 'null' },
];

pageTest('command errors of every shape become readable text', async (shell) => {
  await shell.load();
  for (const c of ERROR_SHAPES) {
    shell.fail('login', c.error);
    await shell.click('#login-btn');
    assert.equal(await shell.errorLine(), c.want, c.name);
  }
});

pageTest('with the API URL hidden, sign-in still sends the URL from the snapshot', async (shell) => {
  shell.state.api_base_url = 'https://api.zellow.cloud:9443/api/v1';
  await shell.load();
  assert.equal(await shell.page.$eval('#advanced-settings', (el) => el.classList.contains('hidden')), true);
  shell.on('login', () => null);
  shell.on('pair_start', () => ({ user_code: 'ABCD-EFGH', verification_uri: '', device_code: 'dc', interval: 5 }));
  await shell.click('#login-btn');
  await shell.click('#sso-btn');
  assert.equal(shell.callsOf('login')[0].args.apiUrl, 'https://api.zellow.cloud:9443/api/v1');
  assert.deepEqual(shell.callsOf('pair_start')[0].args, { apiUrl: 'https://api.zellow.cloud:9443/api/v1' });
});

// ---- device pairing ---------------------------------------------------

function pairingStart(overrides = {}) {
  return {
    user_code: 'WDJB-MJHT',
    verification_uri: 'https://app.zellow.cloud/device?code=WDJB-MJHT',
    device_code: 'GmRhmhcxhwAzkoEqiMEg_DnyEysNkuNhszIySk9eS',
    interval: 3,
    expires_in: 900,
    ...overrides,
  };
}

async function pairingShown(shell) {
  return {
    box: await shell.visible('pairing-status'),
    code: await shell.text('#pairing-code'),
    ssoDisabled: await shell.page.isDisabled('#sso-btn'),
    loginDisabled: await shell.page.isDisabled('#login-btn'),
  };
}

// The opener answers at once, and late as on a loaded machine: the first
// poll still comes one interval after the page went on.
for (const openDelayMs of [0, 250]) {
  pageTest(`pairing: pending polls keep their interval until approved, then the user is signed in (opener answers after ${openDelayMs} ms)`,
    async (shell) => {
    shell.openDelayMs = openDelayMs;
    await shell.load();
    shell.on('pair_start', () => pairingStart());
    let polls = 0;
    shell.on('pair_poll', () => {
      polls += 1;
      if (polls < 3) return 'pending';
      shell.state = signedInSnapshot();
      return 'approved';
    });
    await shell.click('#sso-btn');
    assert.deepEqual(shell.opened, ['https://app.zellow.cloud/device?code=WDJB-MJHT']);
    assert.deepEqual(await pairingShown(shell),
      { box: true, code: 'WDJB-MJHT', ssoDisabled: true, loginDisabled: true });
    assert.deepEqual((await shell.page.locator('#pairing-status').innerText()).split('\n').filter((l) => l !== ''),
      ['Approve this device in your browser:', 'WDJB-MJHT',
        'A browser window opened so you can approve. Waiting for approval…', 'Cancel']);

    await shell.page.clock.runFor(2999);
    await shell.idle();
    assert.equal(shell.callsOf('pair_poll').length, 0, 'no poll before one interval');
    for (let i = 1; i <= 3; i++) {
      await shell.page.clock.runFor(3000);
      await shell.idle();
      assert.equal(shell.callsOf('pair_poll').length, i);
    }
    assert.deepEqual(shell.callsOf('pair_poll')[0].args,
      { apiUrl: 'https://api.zellow.cloud/api/v1', deviceCode: 'GmRhmhcxhwAzkoEqiMEg_DnyEysNkuNhszIySk9eS' });
    const lastPoll = shell.calls.map((c) => c.command).lastIndexOf('pair_poll');
    assert.deepEqual(shell.calls.slice(lastPoll + 1).map((c) => c.command),
      ['get_state', 'list_drive_folders', 'check_for_update']);
    assert.deepEqual(await pairingShown(shell),
      { box: false, code: 'WDJB-MJHT', ssoDisabled: false, loginDisabled: false });
    assert.equal(await shell.visible('drive-section'), true);
    await shell.page.clock.runFor(60000);
    await shell.idle();
    assert.equal(shell.callsOf('pair_poll').length, 3, 'no poll after approval');
  });
}

const INTERVAL_CASES = [
  { interval: 0, wantMs: 5000 },
  { interval: undefined, wantMs: 5000 },
  { interval: 7, wantMs: 7000 },
];

pageTest('pairing: the poll interval is the answer\'s, or 5 seconds when it is 0 or absent', async (shell) => {
  await shell.load();
  shell.on('pair_poll', () => 'pending');
  for (const c of INTERVAL_CASES) {
    shell.on('pair_start', () => pairingStart({ interval: c.interval, verification_uri: '' }));
    await shell.click('#sso-btn');
    const before = shell.callsOf('pair_poll').length;
    await shell.page.clock.runFor(c.wantMs - 1);
    await shell.idle();
    assert.equal(shell.callsOf('pair_poll').length, before, `interval ${c.interval}`);
    await shell.page.clock.runFor(1);
    await shell.idle();
    assert.equal(shell.callsOf('pair_poll').length, before + 1, `interval ${c.interval}`);
    await shell.click('#pairing-cancel');
  }
  assert.deepEqual(shell.opened, [], 'an empty approval address is not opened');
});

pageTest('pairing: an interval longer than a timer holds (24.8 days) waits instead of polling at once', async (shell) => {
  await shell.load();
  shell.on('pair_poll', () => 'pending');
  shell.on('pair_start', () => pairingStart({ interval: 3000000, verification_uri: '' }));
  await shell.click('#sso-btn');
  await shell.page.clock.runFor(60 * 60 * 1000);
  await shell.idle();
  assert.equal(shell.callsOf('pair_poll').length, 0);
  await shell.click('#pairing-cancel');
});

pageTest('pairing: a poll that fails (an expired code) closes the box and shows the error', async (shell) => {
  await shell.load();
  shell.on('pair_start', () => pairingStart());
  shell.fail('pair_poll', 'pairing code expired — start again');
  await shell.click('#sso-btn');
  await shell.page.clock.runFor(3000);
  await shell.idle();
  assert.equal(await shell.errorLine(), 'pairing code expired — start again');
  assert.deepEqual(await pairingShown(shell),
    { box: false, code: 'WDJB-MJHT', ssoDisabled: false, loginDisabled: false });
  await shell.page.clock.runFor(30000);
  await shell.idle();
  assert.equal(shell.callsOf('pair_poll').length, 1);
});

pageTest('pairing: a failed start shows the error and re-enables the buttons', async (shell) => {
  await shell.load();
  shell.fail('pair_start', 'Enter a valid API URL.');
  await shell.click('#sso-btn');
  assert.equal(await shell.errorLine(), 'Enter a valid API URL.');
  assert.equal(await shell.visible('pairing-status'), false);
  assert.equal(await shell.page.isDisabled('#sso-btn'), false);
  assert.equal(await shell.page.isDisabled('#login-btn'), false);
});

pageTest('pairing: cancel stops polling; an approval already under way still signs in', async (shell) => {
  await shell.load();
  shell.on('pair_start', () => pairingStart({ verification_uri: '' }));
  shell.on('pair_poll', () => 'pending');
  await shell.click('#sso-btn');
  await shell.click('#pairing-cancel');
  await shell.page.clock.runFor(60000);
  await shell.idle();
  assert.equal(shell.callsOf('pair_poll').length, 0, 'a cancelled pairing never polls');
  assert.equal(await shell.visible('pairing-status'), false);

  shell.defer('pair_poll');
  await shell.click('#sso-btn');
  await shell.page.clock.runFor(3000);
  await shell.until(() => shell.deferred.pair_poll.length === 1, 'the poll');
  await shell.click('#pairing-cancel');
  assert.deepEqual(await pairingShown(shell),
    { box: false, code: 'WDJB-MJHT', ssoDisabled: false, loginDisabled: false });
  shell.state = signedInSnapshot();
  await shell.resolveNext('pair_poll', 'approved');
  await shell.idle();
  assert.equal(await shell.visible('drive-section'), true);
  await shell.page.clock.runFor(60000);
  await shell.idle();
  assert.equal(shell.callsOf('pair_poll').length, 1);
});

pageTest('pairing: Escape cancels it as the Cancel button does', async (shell) => {
  await shell.load();
  shell.on('pair_start', () => pairingStart({ verification_uri: '' }));
  shell.on('pair_poll', () => 'pending');
  await shell.page.keyboard.press('Escape');
  await shell.click('#sso-btn');
  assert.equal(await shell.visible('pairing-status'), true);
  await shell.page.keyboard.press('Escape');
  await shell.idle();
  assert.deepEqual(await pairingShown(shell),
    { box: false, code: 'WDJB-MJHT', ssoDisabled: false, loginDisabled: false });
  await shell.page.clock.runFor(60000);
  await shell.idle();
  assert.equal(shell.callsOf('pair_poll').length, 0, 'a cancelled pairing never polls');
});

pageTest('pairing: a cancelled pairing whose poll answers pending schedules nothing', async (shell) => {
  await shell.load();
  shell.on('pair_start', () => pairingStart({ verification_uri: '' }));
  shell.defer('pair_poll');
  await shell.click('#sso-btn');
  await shell.page.clock.runFor(3000);
  await shell.until(() => shell.deferred.pair_poll.length === 1, 'the poll');
  await shell.click('#pairing-cancel');
  await shell.resolveNext('pair_poll', 'pending');
  await shell.page.clock.runFor(60000);
  await shell.idle();
  assert.equal(shell.callsOf('pair_poll').length, 1);
});

pageTest('pairing: polls never overlap, the next one waits an interval after the answer', async (shell) => {
  await shell.load();
  shell.on('pair_start', () => pairingStart({ verification_uri: '' }));
  shell.defer('pair_poll');
  await shell.click('#sso-btn');
  await shell.page.clock.runFor(3000);
  await shell.until(() => shell.deferred.pair_poll.length === 1, 'the poll');
  await shell.page.clock.runFor(30000);
  await shell.idle();
  assert.equal(shell.callsOf('pair_poll').length, 1, 'no second poll while one runs');
  await shell.resolveNext('pair_poll', 'pending');
  await shell.idle();
  await shell.page.clock.runFor(2999);
  await shell.idle();
  assert.equal(shell.callsOf('pair_poll').length, 1);
  await shell.page.clock.runFor(1);
  await shell.idle();
  assert.equal(shell.callsOf('pair_poll').length, 2);
});

pageTest('pairing: an approval page that cannot be opened is reported and pairing goes on', async (shell) => {
  await shell.load();
  shell.on('pair_start', () => pairingStart());
  shell.on('pair_poll', () => 'pending');
  shell.openError = 'no browser is registered for https';
  await shell.click('#sso-btn');
  assert.equal(await shell.errorLine(),
    'The approval page could not be opened automatically: no browser is registered for https');
  assert.equal(await shell.visible('pairing-status'), true);
  await shell.page.clock.runFor(3000);
  await shell.idle();
  assert.equal(shell.callsOf('pair_poll').length, 1);
});

pageTest('pairing: without the opener the approval page is reported as not opened', async (shell) => {
  await shell.load({ withOpen: false });
  shell.on('pair_start', () => pairingStart());
  await shell.click('#sso-btn');
  assert.match(await shell.errorLine(), /^The approval page could not be opened automatically: ./);
  assert.equal(await shell.visible('pairing-status'), true);
});
