// The drive screen in Chromium: drive actions, offline folders, preferences,
// connector panels, the update banner, odd events and hostile texts.
'use strict';

const assert = require('node:assert/strict');
const { ACTIONS: ERROR_PLACE_ACTIONS, POSITIONS: ERROR_PLACE_POSITIONS, checkErrorPlace } = require('./error_places.js');
const { pageSuite, signedInSnapshot, signedOutSnapshot } = require('./harness.js');

const pageTest = pageSuite();

const DRIVE_ACTIONS = [
  { button: '#mount-btn-primary', idle: 'Mount Drive', busy: 'Mounting…', command: 'mount_drive', mounted: false },
  { button: '#unmount-btn', idle: 'Unmount', busy: 'Unmounting…', command: 'unmount_drive', mounted: true },
  { button: '#sync-btn', idle: 'Sync now', busy: 'Syncing…', command: 'sync_now', mounted: true },
];

for (const a of DRIVE_ACTIONS) {
  pageTest(`${a.idle}: busy label while running, refresh after success, error after failure`, async (shell) => {
    shell.state = signedInSnapshot({ mounted: a.mounted });
    await shell.load();
    await shell.page.evaluate(() => {
      const e = document.getElementById('error');
      e.textContent = 'old error';
      e.classList.remove('hidden');
    });
    shell.defer(a.command);
    await shell.page.click(a.button);
    await shell.until(() => shell.deferred[a.command].length === 1, a.command);
    assert.equal(await shell.text(a.button), a.busy);
    assert.equal(await shell.page.isDisabled(a.button), true);
    assert.equal(await shell.errorLine(), null, 'the error line is cleared first');
    const refreshes = shell.callsOf('get_state').length;
    await shell.resolveNext(a.command, null);
    await shell.idle();
    assert.equal(shell.callsOf('get_state').length, refreshes + 1);
    assert.equal(await shell.text(a.button), a.idle);
    assert.equal(await shell.page.isDisabled(a.button), false);
    assert.deepEqual(shell.callsOf(a.command), [{ command: a.command }]);

    shell.fail(a.command, `${a.command} failed`);
    await shell.click(a.button);
    assert.equal(await shell.errorLine(), `${a.command} failed`);
    assert.equal(shell.callsOf('get_state').length, refreshes + 1, 'no refresh after a failure');
    assert.equal(await shell.text(a.button), a.idle);
    assert.equal(await shell.page.isDisabled(a.button), false);
  });
}

pageTest('open folder and sign out: no busy label; sign out refreshes to the sign-in screen', async (shell) => {
  shell.state = signedInSnapshot({ mounted: true });
  await shell.load();
  shell.fail('open_mount', 'no application handles inode/directory');
  await shell.click('#open-folder-btn');
  assert.equal(await shell.errorLine(), 'no application handles inode/directory');
  assert.deepEqual(shell.callsOf('open_mount'), [{ command: 'open_mount' }]);

  shell.on('logout', () => { shell.state = signedOutSnapshot(); return null; });
  await shell.click('#logout-btn');
  assert.deepEqual(shell.callsOf('logout'), [{ command: 'logout' }]);
  assert.equal(await shell.visible('login-section'), true);
  assert.equal(await shell.text('#status-title'), 'Not connected');
});

// ---- offline folders --------------------------------------------------

const TREE = {
  '': [{ name: 'Projects', path: 'Projects' }, { name: 'Clients', path: 'Clients' }],
  Projects: [{ name: 'Smith Kitchen', path: 'Projects/Smith Kitchen' }],
  'Projects/Smith Kitchen': [],
};

function serveTree(shell) {
  shell.on('list_drive_folders', (args) => {
    const key = args.path === null ? '' : args.path;
    if (!(key in TREE)) throw { error: 'drive path not found' };
    return TREE[key];
  });
}

async function picker(shell) {
  return {
    breadcrumb: await shell.text('#folder-breadcrumb'),
    options: await shell.page.$$eval('#folder-picker option', (os) => os.map((o) => [o.value, o.textContent])),
    upDisabled: await shell.page.isDisabled('#folder-up-btn'),
    pin: await shell.page.inputValue('#pin-path'),
  };
}

pageTest('folder picker: root, browse down, up again', async (shell) => {
  shell.state = signedInSnapshot();
  serveTree(shell);
  await shell.load();
  assert.deepEqual(shell.callsOf('list_drive_folders').map((c) => c.args), [{ path: null }]);
  assert.deepEqual(await picker(shell), {
    breadcrumb: 'Drive',
    options: [['', 'Select a folder…'], ['Projects', 'Projects'], ['Clients', 'Clients']],
    upDisabled: true,
    pin: '',
  });

  await shell.click('#folder-open-btn');
  assert.equal(shell.callsOf('list_drive_folders').length, 1, 'Browse with nothing chosen does nothing');

  await shell.page.selectOption('#folder-picker', 'Projects');
  await shell.idle();
  assert.equal(await shell.page.inputValue('#pin-path'), 'Projects');
  await shell.click('#folder-open-btn');
  await shell.page.selectOption('#folder-picker', 'Projects/Smith Kitchen');
  await shell.click('#folder-open-btn');
  assert.deepEqual(await picker(shell), {
    breadcrumb: 'Projects / Smith Kitchen',
    options: [['', 'Select a folder…']],
    upDisabled: false,
    pin: 'Projects/Smith Kitchen',
  });
  await shell.click('#folder-up-btn');
  assert.equal(await shell.text('#folder-breadcrumb'), 'Projects');
  await shell.click('#folder-up-btn');
  assert.deepEqual(shell.callsOf('list_drive_folders').map((c) => c.args.path),
    [null, 'Projects', 'Projects/Smith Kitchen', 'Projects', null]);
  assert.equal((await picker(shell)).upDisabled, true);
  assert.equal(await shell.page.$eval('#pin-path', (el) => el.readOnly), true);
});

pageTest('folder picker: a failed listing is shown and retried by the next refresh', async (shell) => {
  shell.state = signedInSnapshot();
  shell.fail('list_drive_folders', 'You are offline.');
  await shell.load();
  assert.equal(await shell.errorLine(), 'Could not load drive folders: You are offline.');
  assert.deepEqual(await shell.page.evaluate(() => [document.getElementById('error').previousElementSibling.id, window.scrollY]),
    ['pin-row', 0], 'shown in its panel; a listing nobody asked for moves no page');
  assert.deepEqual((await picker(shell)).options, [['', 'Could not load folders']]);
  serveTree(shell);
  await shell.emit('status-changed', null);
  assert.equal((await picker(shell)).options.length, 3);
  await shell.emit('status-changed', null);
  assert.equal(shell.callsOf('list_drive_folders').length, 2, 'a loaded picker is not reloaded');
});

pageTest('pin and unpin', async (shell) => {
  shell.state = signedInSnapshot({ pinned_paths: ['Clients'] });
  serveTree(shell);
  await shell.load();
  await shell.click('#pin-btn');
  assert.equal(shell.callsOf('pin_folder').length, 0, 'an empty pin field pins nothing');

  await shell.page.selectOption('#folder-picker', 'Projects');
  shell.defer('pin_folder');
  await shell.page.click('#pin-btn');
  await shell.until(() => shell.deferred.pin_folder.length === 1, 'pin_folder');
  assert.equal(await shell.text('#pin-btn'), 'Pinning…');
  assert.equal(await shell.page.isDisabled('#pin-btn'), true);
  shell.state = signedInSnapshot({ pinned_paths: ['Clients', 'Projects'] });
  await shell.resolveNext('pin_folder', null);
  await shell.idle();
  assert.deepEqual(shell.callsOf('pin_folder')[0].args, { path: 'Projects' });
  assert.equal(await shell.page.inputValue('#pin-path'), '');
  assert.equal(await shell.text('#pin-btn'), 'Pin');
  assert.deepEqual(await shell.page.locator('#pinned-list .pinned-path').allTextContents(), ['Clients', 'Projects']);

  await shell.click('#pinned-list .pinned-path >> nth=0');
  assert.equal(shell.callsOf('unpin_folder').length, 0, 'a click beside the buttons does nothing');
  shell.on('unpin_folder', () => { shell.state = signedInSnapshot({ pinned_paths: ['Projects'] }); return null; });
  await shell.click('#pinned-list button >> nth=0');
  assert.deepEqual(shell.callsOf('unpin_folder'), [{ command: 'unpin_folder', args: { path: 'Clients' } }]);
  assert.deepEqual(await shell.page.locator('#pinned-list .pinned-path').allTextContents(), ['Projects']);

  shell.fail('unpin_folder', 'not pinned');
  await shell.click('#pinned-list button');
  assert.equal(await shell.errorLine(), 'not pinned');
});

// The Unpin buttons as [path, text, disabled].
function unpinButtons(shell) {
  return shell.page.$$eval('#pinned-list button', (bs) => bs.map((b) => [b.dataset.path, b.textContent, b.disabled]));
}

pageTest('unpin: no busy label, no error cleared first, a second click while one runs is sent too', async (shell) => {
  shell.state = signedInSnapshot({ pinned_paths: ['Clients', 'Projects'] });
  await shell.load();
  shell.fail('sync_now', 'change feed: connection refused');
  await shell.click('#sync-btn');
  shell.defer('unpin_folder');
  await shell.page.click('#pinned-list button >> nth=1');
  await shell.until(() => shell.deferred.unpin_folder.length === 1, 'unpin_folder');
  const idle = [['Clients', 'Unpin', false], ['Projects', 'Unpin', false]];
  assert.deepEqual(await unpinButtons(shell), idle);
  assert.equal(await shell.errorLine(), 'change feed: connection refused', 'Unpin clears no error first');
  // The status is published every few seconds while the unpin runs: each
  // refresh draws the list anew, as it stands.
  await shell.emit('status-changed', null);
  assert.deepEqual(await unpinButtons(shell), idle);
  await shell.page.click('#pinned-list button >> nth=1');
  await shell.until(() => shell.deferred.unpin_folder.length === 2, 'unpin_folder');

  await shell.rejectNext('unpin_folder', 'database is locked');
  await shell.idle();
  assert.equal(await shell.errorLine(), 'database is locked');
  const refreshes = shell.callsOf('get_state').length;
  shell.state = signedInSnapshot({ pinned_paths: ['Clients'] });
  await shell.resolveNext('unpin_folder', null);
  await shell.idle();
  assert.equal(shell.callsOf('get_state').length, refreshes + 1, 'a refresh after the success');
  assert.deepEqual(await unpinButtons(shell), [['Clients', 'Unpin', false]]);
  assert.equal(await shell.errorLine(), 'database is locked', 'the error stays');
  assert.deepEqual(shell.callsOf('unpin_folder').map((c) => c.args), [{ path: 'Projects' }, { path: 'Projects' }]);
});

pageTest('Pin with an empty field does nothing at all; after a pin the picker goes back with the field', async (shell) => {
  shell.state = signedInSnapshot();
  serveTree(shell);
  await shell.load();
  shell.fail('sync_now', 'change feed: connection refused');
  await shell.click('#sync-btn');
  shell.on('pin_folder', () => null);
  await shell.click('#pin-btn');
  assert.equal(shell.callsOf('pin_folder').length, 0);
  assert.equal(await shell.errorLine(), 'change feed: connection refused', 'no error cleared, none added');
  assert.deepEqual([await shell.text('#pin-btn'), await shell.page.isDisabled('#pin-btn')], ['Pin', false]);

  for (let round = 1; round <= 2; round += 1) {
    await shell.select('#folder-picker', 'Projects');
    await shell.click('#pin-btn');
    assert.equal(shell.callsOf('pin_folder').length, round, `pin ${round}`);
    assert.equal(await shell.errorLine(), null, 'a pin clears the error line first');
    // Picker and field are emptied together: choosing the same folder again
    // is a change of the picker, which fills the field. (A browser fires no
    // change for the option already chosen; playwright fires one anyway,
    // so the picker's own value is what tells.)
    assert.deepEqual([await shell.page.inputValue('#folder-picker'), await shell.page.inputValue('#pin-path')],
      ['', ''], `after pin ${round}`);
    await shell.click('#pin-btn');
    assert.equal(shell.callsOf('pin_folder').length, round, 'the emptied field pins nothing');
  }
  assert.deepEqual(shell.callsOf('pin_folder').map((c) => c.args), [{ path: 'Projects' }, { path: 'Projects' }]);
});

// ---- errors beside their action -------------------------------------------

for (const action of ERROR_PLACE_ACTIONS) {
  pageTest(`${action.name}: a failure shows beside the action; the page moves only when it must`, async (shell) => {
    shell.state = signedInSnapshot({ mounted: action.mounted === true });
    shell.on('list_drive_folders', () => [{ name: 'Projects', path: 'Projects' }]);
    await shell.load();
    for (const position of ERROR_PLACE_POSITIONS) await checkErrorPlace(shell, action, position);
  });
}

// Actions that clear no error first: the error their failure shows stays
// through their own later success, until an action that clears the line
// first (here Sync now). `fails` makes the action fail and shows `shown`;
// `succeeds` makes it (or its retry) succeed.
const STAYING_ERRORS = [
  {
    name: 'Open folder',
    state: signedInSnapshot({ mounted: true }),
    fails: (s) => { s.fail('open_mount', 'no application handles inode/directory'); return s.click('#open-folder-btn'); },
    shown: 'no application handles inode/directory',
    succeeds: (s) => { s.on('open_mount', () => null); return s.click('#open-folder-btn'); },
  },
  ...['auto-start', 'auto-mount'].map((box) => ({
    name: `the ${box} box`,
    state: signedInSnapshot(),
    fails: (s) => { s.fail(`set_${box.replace('-', '_')}`, 'write config: disk full'); return s.click(`#${box}`); },
    shown: 'write config: disk full',
    succeeds: (s) => { s.on(`set_${box.replace('-', '_')}`, () => null); return s.click(`#${box}`); },
  })),
  {
    name: 'Unpin',
    state: signedInSnapshot({ pinned_paths: ['Clients'] }),
    fails: (s) => { s.fail('unpin_folder', 'database is locked'); return s.click('#pinned-list button'); },
    shown: 'database is locked',
    succeeds: (s) => {
      s.on('unpin_folder', () => { s.state = signedInSnapshot(); return null; });
      return s.click('#pinned-list button');
    },
  },
  {
    name: 'Browse, then Up',
    state: signedInSnapshot(),
    fails: async (s) => {
      await s.select('#folder-picker', 'Projects');
      s.fail('list_drive_folders', 'You are offline.');
      await s.click('#folder-open-btn');
    },
    shown: 'Could not load drive folders: You are offline.',
    succeeds: (s) => { serveTree(s); return s.click('#folder-up-btn'); },
  },
  {
    name: 'a state refresh',
    state: signedInSnapshot(),
    fails: (s) => { s.fail('get_state', 'state lock poisoned'); return s.emit('status-changed', null); },
    shown: 'state lock poisoned',
    succeeds: (s) => { s.on('get_state', () => s.state); return s.emit('status-changed', null); },
  },
  {
    name: 'a pairing whose page did not open',
    state: signedOutSnapshot(),
    fails: async (s) => {
      s.on('pair_start', () => ({ user_code: 'WDJB-MJHT', verification_uri: 'https://app.example/device', device_code: 'd',
        interval: 5 }));
      s.on('pair_poll', () => 'pending');
      s.openError = 'no browser';
      await s.click('#sso-btn');
    },
    shown: 'The approval page could not be opened automatically: no browser',
    succeeds: async (s) => {
      s.on('pair_poll', () => { s.state = signedInSnapshot(); return 'approved'; });
      await s.page.clock.runFor(5000);
      await s.idle();
    },
  },
];

for (const a of STAYING_ERRORS) {
  pageTest(`${a.name}: its error stays through its own success until an action clears the line first`,
    async (shell) => {
      shell.state = a.state;
      serveTree(shell);
      await shell.load();
      await a.fails(shell);
      assert.equal(await shell.errorLine(), a.shown);
      await a.succeeds(shell);
      assert.equal(await shell.errorLine(), a.shown);
      shell.on('sync_now', () => null);
      await shell.click('#sync-btn');
      // Hidden itself, not only inside a screen that is hidden now.
      assert.equal(await shell.page.$eval('#error', (e) => e.classList.contains('hidden')), true);
    });
}

pageTest('a success leaves another action\'s error where it is', async (shell) => {
  shell.state = signedInSnapshot({ mounted: true, pinned_paths: ['Clients'] });
  serveTree(shell);
  await shell.load();
  shell.fail('sync_now', 'change feed: connection refused');
  await shell.click('#sync-btn');
  for (const [command, control] of [['open_mount', '#open-folder-btn'], ['set_auto_start', '#auto-start'],
    ['unpin_folder', '#pinned-list button']]) {
    shell.on(command, () => null);
    await shell.click(control);
  }
  await shell.emit('status-changed', null);
  assert.equal(await shell.errorLine(), 'change feed: connection refused');
});

// ---- preferences --------------------------------------------------------

const PREFERENCES = [
  { box: '#auto-start', command: 'set_auto_start' },
  { box: '#auto-mount', command: 'set_auto_mount' },
];

for (const p of PREFERENCES) {
  pageTest(`${p.command}: the new state is sent; a failure puts the box back`, async (shell) => {
    shell.state = signedInSnapshot({ auto_start: false, auto_mount: false });
    await shell.load();
    shell.on(p.command, () => null);
    await shell.click(p.box);
    assert.equal(await shell.page.isChecked(p.box), true);
    shell.fail(p.command, 'write config: permission denied');
    await shell.click(p.box);
    assert.equal(await shell.page.isChecked(p.box), true, 'the box is back where it was');
    assert.equal(await shell.errorLine(), 'write config: permission denied');
    assert.deepEqual(shell.callsOf(p.command).map((c) => c.args), [{ enabled: true }, { enabled: false }]);
  });
}

// ---- connector panels ---------------------------------------------------

const CONNECTORS = [
  {
    name: 'slabsmith',
    set: 'set_slabsmith',
    test: 'test_slabsmith',
    connecting: 'Connecting to SlabSmith…',
    fields: { '#slabsmith-connection': ' Server=shop\\SQL;Database=SlabSmith ', '#slabsmith-storage': ' D:\\Photos ' },
    args: (enabled) => ({ enabled, connection: ' Server=shop\\SQL;Database=SlabSmith ', storage: ' D:\\Photos ' }),
    testArgs: { connection: ' Server=shop\\SQL;Database=SlabSmith ' },
  },
  {
    name: 'taglio',
    set: 'set_taglio',
    test: 'test_taglio',
    connecting: 'Connecting to Slab Inventory…',
    fields: { '#taglio-connection': 'Server=shop\\SLABVISION;Database=DBGestag' },
    args: (enabled) => ({ enabled, connection: 'Server=shop\\SLABVISION;Database=DBGestag' }),
    testArgs: { connection: 'Server=shop\\SLABVISION;Database=DBGestag' },
  },
  {
    name: 'lt3raptor',
    set: 'set_lt3raptor',
    test: 'test_lt3raptor',
    connecting: 'Opening LT3Raptor…',
    fields: {},
    args: (enabled) => ({ enabled }),
    testArgs: undefined,
  },
];

async function openConnection(shell, name) {
  if (name === 'lt3raptor') return;
  await shell.page.click(`#${name}-connection >> xpath=ancestor::details/summary`);
}

for (const c of CONNECTORS) {
  pageTest(`${c.name} panel: switch, save and test`, async (shell) => {
    shell.state = signedInSnapshot();
    await shell.load();
    await openConnection(shell, c.name);
    for (const [sel, value] of Object.entries(c.fields)) await shell.page.fill(sel, value);
    const status = `#${c.name}-status`;

    shell.on(c.set, () => null);
    await shell.click(`#${c.name}-enabled`);
    assert.equal(await shell.text(status), 'On · the first sync starts in a few seconds.');
    await shell.click(`#${c.name}-enabled`);
    assert.equal(await shell.text(status), '');
    shell.fail(c.set, 'write config: disk full');
    await shell.click(`#${c.name}-enabled`);
    assert.equal(await shell.page.isChecked(`#${c.name}-enabled`), false, 'flipped back');
    assert.equal(await shell.text(status), 'write config: disk full');
    assert.equal(await shell.errorLine(), null, 'the panel\'s own line tells it');
    assert.deepEqual(shell.callsOf(c.set).map((x) => x.args), [c.args(true), c.args(false), c.args(true)]);

    if (c.name !== 'lt3raptor') {
      shell.on(c.set, () => null);
      await shell.click(`#${c.name}-save-btn`);
      assert.equal(await shell.text(status), 'Saved.');
      assert.equal(await shell.errorLine(), null);
      assert.deepEqual(shell.callsOf(c.set).at(-1).args, c.args(false));
    }

    shell.defer(c.test);
    await shell.page.click(`#${c.name}-test-btn`);
    await shell.until(() => shell.deferred[c.test].length === 1, c.test);
    assert.equal(await shell.text(status), c.connecting);
    assert.equal(await shell.page.isDisabled(`#${c.name}-test-btn`), true);
    await shell.resolveNext(c.test, 'Connected: 1,204 slabs');
    await shell.idle();
    assert.equal(await shell.text(status), 'Connected: 1,204 slabs');
    assert.equal(await shell.page.isDisabled(`#${c.name}-test-btn`), false);
    const testCall = shell.callsOf(c.test)[0];
    assert.deepEqual(testCall.args, c.testArgs);

    shell.fail(c.test, 'reach SQL Server at shop: connection refused');
    await shell.click(`#${c.name}-test-btn`);
    assert.equal(await shell.text(status), 'reach SQL Server at shop: connection refused');
    assert.equal(await shell.errorLine(), null, 'the panel\'s own line tells it');
    assert.equal(await shell.page.isDisabled(`#${c.name}-test-btn`), false);
    const errorColour = await shell.page.$eval(status, (el) => getComputedStyle(el).color);

    // The next outcome reads as an ordinary status again.
    shell.on(c.test, () => 'Connected: 1,204 slabs');
    await shell.click(`#${c.name}-test-btn`);
    assert.equal(await shell.text(status), 'Connected: 1,204 slabs');
    const colours = await shell.page.$eval(status, (el) => [getComputedStyle(el).color,
      getComputedStyle(document.getElementById('cache-usage')).color]);
    assert.notEqual(colours[0], errorColour);
    assert.equal(colours[0], colours[1]);
  });
}

pageTest('connector fields are filled once; status lines only change with a non-empty text', async (shell) => {
  shell.state = signedInSnapshot({ slabsmith_enabled: true, slabsmith_storage: 'D:\\Slabs', taglio_status: 'Last run 09:05: 3 slabs sent' });
  await shell.load();
  assert.equal(await shell.page.inputValue('#slabsmith-connection'), signedOutSnapshot().slabsmith_connection);
  assert.equal(await shell.page.inputValue('#slabsmith-storage'), 'D:\\Slabs');
  assert.equal(await shell.page.inputValue('#taglio-connection'), signedOutSnapshot().taglio_connection);
  assert.equal(await shell.page.isChecked('#slabsmith-enabled'), true);
  assert.equal(await shell.text('#taglio-status'), 'Last run 09:05: 3 slabs sent');

  await openConnection(shell, 'slabsmith');
  await shell.page.fill('#slabsmith-connection', 'Server=half-typed');
  shell.on('set_taglio', () => null);
  await shell.click('#taglio-save-btn');
  shell.state = signedInSnapshot({
    slabsmith_enabled: false, slabsmith_connection: 'Server=other', taglio_enabled: true,
    taglio_status: '', lt3raptor_status: 'Last run 09:10: 1 job sent', lt3raptor_enabled: true,
  });
  await shell.emit('status-changed', null);
  assert.equal(await shell.page.inputValue('#slabsmith-connection'), 'Server=half-typed');
  assert.deepEqual(await Promise.all(['slabsmith', 'taglio', 'lt3raptor'].map((n) => shell.page.isChecked(`#${n}-enabled`))),
    [false, true, true]);
  assert.equal(await shell.text('#taglio-status'), 'Saved.', 'an empty status keeps the line');
  assert.equal(await shell.text('#lt3raptor-status'), 'Last run 09:10: 1 job sent');
});

pageTest('a connector panel\'s error stays until a run tells something new', async (shell) => {
  shell.state = signedInSnapshot({ slabsmith_enabled: true, slabsmith_status: 'Up to date · checked at 09:05' });
  await shell.load();
  shell.fail('test_slabsmith', 'reach SQL Server at shop: login failed');
  await shell.click('#slabsmith-test-btn');
  await shell.emit('status-changed', null);
  assert.equal(await shell.text('#slabsmith-status'), 'reach SQL Server at shop: login failed',
    'the same run status again does not wipe the error');
  shell.state = signedInSnapshot({ slabsmith_enabled: true, slabsmith_status: 'Up to date · checked at 09:10' });
  await shell.emit('status-changed', null);
  assert.equal(await shell.text('#slabsmith-status'), 'Up to date · checked at 09:10');
  assert.equal(await shell.page.$eval('#slabsmith-status', (el) => getComputedStyle(el).color),
    await shell.page.$eval('#cache-usage', (el) => getComputedStyle(el).color), 'read as a status again');
});

// ---- update banner --------------------------------------------------------

async function banner(shell) {
  return {
    shown: await shell.visible('update-banner'),
    title: await shell.text('#update-title'),
    notes: await shell.text('#update-notes'),
    button: await shell.text('#update-btn'),
    disabled: await shell.page.isDisabled('#update-btn'),
  };
}

const UPDATE_CASES = [
  {
    name: 'no update',
    answer: { update_available: false, latest_version: null, release_notes: null },
    want: { shown: false, title: 'Update available', notes: '', button: 'Install and restart', disabled: false },
  },
  {
    name: 'update with notes',
    answer: { update_available: true, latest_version: '1.0.22', release_notes: 'Faster listings.' },
    want: { shown: true, title: 'Update available · v1.0.22', notes: 'Faster listings.', button: 'Install and restart', disabled: false },
  },
  {
    name: 'update without notes',
    answer: { update_available: true, latest_version: '1.1.0', release_notes: '' },
    want: { shown: true, title: 'Update available · v1.1.0', notes: 'A newer version of Corvane Drive is ready.', button: 'Install and restart', disabled: false },
  },
  {
    name: 'failed check',
    error: 'update check failed: HTTP 503',
    want: { shown: true, title: 'Update check failed', notes: 'update check failed: HTTP 503', button: 'Retry', disabled: false },
  },
];

for (const c of UPDATE_CASES) {
  pageTest(`update banner at start-up: ${c.name}`, async (shell) => {
    shell.state = signedInSnapshot();
    if (c.error) shell.fail('check_for_update', c.error);
    else shell.on('check_for_update', () => c.answer);
    await shell.load();
    assert.deepEqual(await banner(shell), c.want);
  });
}

pageTest('update banner: retry, install with progress, a failed install', async (shell) => {
  shell.state = signedInSnapshot();
  shell.fail('check_for_update', 'offline');
  await shell.load();
  shell.on('check_for_update', () => ({ update_available: true, latest_version: '1.0.22', release_notes: 'Fixes.' }));
  await shell.click('#update-btn');
  assert.equal((await banner(shell)).title, 'Update available · v1.0.22');

  shell.defer('install_update');
  await shell.page.click('#update-btn');
  await shell.until(() => shell.deferred.install_update.length === 1, 'install_update');
  assert.equal(await shell.text('#update-btn'), 'Downloading…');
  assert.equal(await shell.page.isDisabled('#update-btn'), true);
  const PROGRESS = [
    [{ downloaded: 10, total: null }, 'Downloading…'],
    [{ downloaded: 10, total: 0 }, 'Downloading…'],
    [{ downloaded: 10 }, 'Downloading…'],
    [{ downloaded: 333, total: 1000 }, 'Downloading 33%'],
    [{ downloaded: 2000, total: 1000 }, 'Downloading 100%'],
    [null, 'Downloading 100%'],
    ['garbage', 'Downloading 100%'],
  ];
  for (const [payload, want] of PROGRESS) {
    await shell.emit('update-progress', payload);
    assert.equal(await shell.text('#update-btn'), want, JSON.stringify(payload));
    // The label stays on one line in the 440-pixel window.
    const lines = await shell.page.$eval('#update-btn', (button) => {
      const range = document.createRange();
      range.selectNodeContents(button);
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    });
    assert.equal(lines, 1, want);
  }
  await shell.rejectNext('install_update', 'signature check failed');
  await shell.idle();
  assert.equal(await shell.errorLine(), 'signature check failed');
  assert.equal(await shell.text('#update-btn'), 'Install and restart');
  assert.equal(await shell.page.isDisabled('#update-btn'), false);
});

pageTest('the update check runs every 6 hours, signed in or not', async (shell) => {
  await shell.load();
  assert.equal(shell.callsOf('check_for_update').length, 1);
  await shell.page.clock.runFor(6 * 3600 * 1000 - 1000);
  await shell.idle();
  assert.equal(shell.callsOf('check_for_update').length, 1);
  await shell.page.clock.runFor(1000);
  await shell.idle();
  assert.equal(shell.callsOf('check_for_update').length, 2);
  await shell.page.clock.runFor(6 * 3600 * 1000);
  await shell.idle();
  assert.equal(shell.callsOf('check_for_update').length, 3);
  assert.equal(shell.callsOf('get_state').length, 1, 'no polling of the state');
});

pageTest('a failed start-up refresh skips the start-up update check', async (shell) => {
  shell.fail('get_state', 'auto-start query failed');
  await shell.load();
  assert.equal(await shell.errorLine(), 'auto-start query failed');
  assert.equal(shell.callsOf('check_for_update').length, 0);
});

// ---- hostile texts and events ----------------------------------------------

const PAYLOADS = [
  '<img src=x onerror="window.__pwned=(window.__pwned||0)+1">',
  '<script>window.__pwned=(window.__pwned||0)+1</script>',
  '"><svg onload="window.__pwned=1">',
  "javascript:window.__pwned=1//' & <b>bold</b>",
];

for (const p of PAYLOADS) {
  pageTest(`script in every text from the service is shown as text and never runs: ${p}`, async (shell) => {
    const snapshot = signedInSnapshot({
      mounted: true,
      mount_point: p, company_name: p, user_email: '', last_sync_human: p,
      pinned_paths: [p, `Projects/${p}`], cache_usage_human: p, app_version: p,
      slabsmith_status: p, taglio_status: p, lt3raptor_status: p,
      slabsmith_connection: p, slabsmith_storage: p, taglio_connection: p,
    });
    shell.state = snapshot;
    shell.on('list_drive_folders', () => [{ name: p, path: p }]);
    shell.on('check_for_update', () => ({ update_available: true, latest_version: p, release_notes: p }));
    shell.on('pair_start', () => ({ user_code: p, verification_uri: '', device_code: p, interval: 1 }));
    shell.fail('sync_now', p);
    shell.fail('test_slabsmith', { message: p });
    await shell.load();
    await shell.click('#sync-btn');
    assert.equal(await shell.errorLine(), p);
    await shell.page.selectOption('#folder-picker', { index: 1 });
    await shell.click('#folder-open-btn');
    const texts = await shell.page.evaluate(() => ({
      subtitle: document.getElementById('subtitle').textContent,
      detail: document.getElementById('status-detail').textContent,
      version: document.getElementById('app-version').textContent,
      pins: [...document.querySelectorAll('#pinned-list .pinned-path')].map((e) => e.textContent),
      pinButtons: [...document.querySelectorAll('#pinned-list button')].map((e) => e.dataset.path),
      cache: document.getElementById('cache-usage').textContent,
      update: [document.getElementById('update-title').textContent, document.getElementById('update-notes').textContent],
      statuses: ['slabsmith', 'taglio', 'lt3raptor'].map((n) => document.getElementById(n + '-status').textContent),
      fields: ['slabsmith-connection', 'slabsmith-storage', 'taglio-connection'].map((n) => document.getElementById(n).value),
      breadcrumb: document.getElementById('folder-breadcrumb').textContent,
      pin: document.getElementById('pin-path').value,
      injected: document.querySelectorAll('main img, main script, main svg, main b').length,
      pwned: window.__pwned === undefined ? null : window.__pwned,
    }));
    assert.deepEqual(texts, {
      subtitle: p,
      detail: `${p} · ${p}`,
      version: 'v' + p,
      pins: [p, `Projects/${p}`],
      pinButtons: [p, `Projects/${p}`],
      cache: p,
      update: ['Update available · v' + p, p],
      statuses: [p, p, p],
      fields: [p, p, p],
      breadcrumb: p.split('/').filter((s) => s !== '').join(' / '),
      pin: p,
      injected: 0,
      pwned: null,
    });
    await shell.click('#logout-btn');
    shell.state = signedOutSnapshot();
    shell.state.company_name = p;
    await shell.emit('status-changed', null);
    await shell.click('#sso-btn');
    assert.equal(await shell.text('#pairing-code'), p);
    assert.equal(await shell.page.evaluate(() => window.__pwned === undefined), true);
  });
}

pageTest('huge and malformed event payloads and answers never break the page', async (shell) => {
  shell.state = signedInSnapshot();
  await shell.load();
  const huge = 'x'.repeat(5 * 1024 * 1024);
  for (const payload of [huge, { total: huge, downloaded: [] }, [1, 2, 3], 17, undefined, { payload: 1 }]) {
    await shell.emit('status-changed', payload);
    await shell.emit('update-progress', payload);
  }
  await shell.emit('no-such-event', { a: 1 });
  const ODD_STATES = [null, 'text', [], 42, { logged_in: 'yes' },
    { logged_in: true, pinned_paths: 'Projects', sync_phase: 'syncing', sync_total: 'many', mount_point: { a: 1 } },
    signedInSnapshot({ pinned_paths: Array.from({ length: 2000 }, (_, i) => `Folder ${i}`), sync_detail: huge })];
  for (const state of ODD_STATES) {
    shell.state = state;
    await shell.emit('status-changed', null);
  }
  assert.equal(await shell.page.locator('#pinned-list li').count(), 2000);
  assert.equal(await shell.errorLine(), null);
  shell.state = signedOutSnapshot();
  await shell.emit('status-changed', null);
  assert.equal(await shell.visible('login-section'), true);
});
