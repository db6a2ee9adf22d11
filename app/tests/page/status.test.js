// The status card, the two screens and the look of the page, in Chromium.
'use strict';

const assert = require('node:assert/strict');
const { pageSuite, signedInSnapshot, signedOutSnapshot } = require('./harness.js');

const pageTest = pageSuite();

async function card(shell) {
  return shell.page.evaluate(() => {
    const c = document.getElementById('status-card');
    const styles = [...c.classList].filter((k) => k.startsWith('status-') && k !== 'status-card');
    const row = document.getElementById('sync-progress');
    return {
      style: styles.join(' '),
      title: document.getElementById('status-title').textContent,
      detail: document.getElementById('status-detail').textContent,
      subtitle: document.getElementById('subtitle').textContent,
      progress: row.classList.contains('hidden') ? null : {
        width: document.getElementById('sync-progress-bar').style.width,
        count: document.getElementById('sync-progress-count').textContent,
      },
    };
  });
}

const CARD_CASES = [
  {
    name: 'signed out wins over every other field',
    state: { ...signedInSnapshot({ sync_phase: 'error', online: false, mounted: true }), logged_in: false },
    want: { style: 'status-disconnected', title: 'Not connected', detail: 'Sign in to mount your company drive', subtitle: 'Your company files, one click away', progress: null },
  },
  {
    name: 'syncing with no total keeps the progress row hidden',
    state: signedInSnapshot({ sync_phase: 'syncing', sync_done: 3, sync_total: 0 }),
    want: { style: 'status-syncing', title: 'Syncing', detail: 'Updating files…', subtitle: 'ann@marbleworks.example', progress: null },
  },
  {
    name: 'syncing with a total shows the rounded share',
    state: signedInSnapshot({ sync_phase: 'syncing', sync_detail: 'Refreshing Projects', sync_done: 3, sync_total: 8 }),
    want: { style: 'status-syncing', title: 'Syncing', detail: 'Refreshing Projects', subtitle: 'ann@marbleworks.example', progress: { width: '38%', count: '3/8 files' } },
  },
  {
    name: 'more done than total caps the bar at 100',
    state: signedInSnapshot({ sync_phase: 'syncing', sync_done: 12, sync_total: 10 }),
    want: { style: 'status-syncing', title: 'Syncing', detail: 'Updating files…', subtitle: 'ann@marbleworks.example', progress: { width: '100%', count: '12/10 files' } },
  },
  {
    name: 'absent done counts as zero',
    state: (() => { const s = signedInSnapshot({ sync_phase: 'syncing', sync_total: 5 }); delete s.sync_done; return s; })(),
    want: { style: 'status-syncing', title: 'Syncing', detail: 'Updating files…', subtitle: 'ann@marbleworks.example', progress: { width: '0%', count: '0/5 files' } },
  },
  {
    name: 'sync error with its detail',
    state: signedInSnapshot({ sync_phase: 'error', sync_detail: 'drive path not found', online: false }),
    want: { style: 'status-error', title: 'Sync issue', detail: 'drive path not found', subtitle: 'ann@marbleworks.example', progress: null },
  },
  {
    name: 'sync error without detail',
    state: signedInSnapshot({ sync_phase: 'error' }),
    want: { style: 'status-error', title: 'Sync issue', detail: 'Try Sync now', subtitle: 'ann@marbleworks.example', progress: null },
  },
  {
    name: 'offline comes before mounted',
    state: signedInSnapshot({ online: false, mounted: true }),
    want: { style: 'status-offline', title: 'Offline', detail: 'Pinned files open read-only; reconnect to make changes', subtitle: 'ann@marbleworks.example', progress: null },
  },
  {
    name: 'mounted shows the mount point and the last sync',
    state: signedInSnapshot({ mounted: true }),
    want: { style: 'status-mounted', title: 'Drive mounted', detail: 'R: · Synced 2 min ago', subtitle: 'ann@marbleworks.example', progress: null },
  },
  {
    name: 'connected with an empty e-mail puts the company in the subtitle',
    state: signedInSnapshot({ user_email: '', sync_phase: '' }),
    want: { style: 'status-connected', title: 'Marble Works', detail: 'Ready to mount', subtitle: 'Marble Works', progress: null },
  },
];

for (const c of CARD_CASES) {
  pageTest(`status card: ${c.name}`, async (shell) => {
    shell.state = c.state;
    await shell.load();
    assert.deepEqual(await card(shell), c.want);
  });
}

pageTest('status card at load reads the start texts until the first answer', async (shell) => {
  shell.defer('get_state');
  await shell.load();
  assert.deepEqual(await card(shell), {
    style: '', title: 'Not connected', detail: 'Sign in to mount your drive',
    subtitle: 'Your company files, one click away', progress: null,
  });
  assert.equal(await shell.visible('login-section'), true);
  assert.equal(await shell.visible('drive-section'), false);
  assert.equal(await shell.visible('advanced-settings'), true);
  await shell.resolveNext('get_state', signedOutSnapshot());
  await shell.idle();
  assert.equal((await card(shell)).detail, 'Sign in to mount your company drive');
});

pageTest('a progress row stays as it was when syncing ends, only hidden', async (shell) => {
  shell.state = signedInSnapshot({ sync_phase: 'syncing', sync_done: 1, sync_total: 4 });
  await shell.load();
  assert.deepEqual((await card(shell)).progress, { width: '25%', count: '1/4 files' });
  shell.state = signedInSnapshot({ mounted: true });
  await shell.emit('status-changed', shell.state);
  assert.equal((await card(shell)).progress, null);
  assert.equal((await card(shell)).style, 'status-mounted');
});

const SCREEN_CASES = [
  {
    name: 'signed out',
    state: signedOutSnapshot(),
    want: { login: true, drive: false, cta: false, unmount: false, openDisabled: true, advanced: false, legacy: false },
  },
  {
    name: 'signed in, not mounted',
    state: signedInSnapshot(),
    want: { login: false, drive: true, cta: true, unmount: false, openDisabled: true, advanced: false, legacy: false },
  },
  {
    name: 'signed in, mounted but offline',
    state: signedInSnapshot({ mounted: true, online: false }),
    want: { login: false, drive: true, cta: false, unmount: true, openDisabled: false, advanced: false, legacy: false },
  },
  {
    name: 'custom API URL allowed and an old companion found',
    state: signedInSnapshot({ allow_custom_api_url: true, legacy_app_detected: true }),
    want: { login: false, drive: true, cta: true, unmount: false, openDisabled: true, advanced: true, legacy: true },
  },
];

for (const c of SCREEN_CASES) {
  pageTest(`screens: ${c.name}`, async (shell) => {
    shell.state = c.state;
    await shell.load();
    const got = {
      login: await shell.visible('login-section'),
      drive: await shell.visible('drive-section'),
      cta: await shell.visible('mount-cta'),
      unmount: await shell.visible('unmount-btn'),
      openDisabled: await shell.page.isDisabled('#open-folder-btn'),
      advanced: await shell.page.$eval('#advanced-settings', (el) => !el.classList.contains('hidden')),
      legacy: await shell.visible('legacy-app-banner'),
    };
    assert.deepEqual(got, c.want);
  });
}

pageTest('signed in: version, pins, cache line and preference boxes come from the snapshot', async (shell) => {
  shell.state = signedInSnapshot({
    pinned_paths: ['Projects/A & B', 'Clients/<Smith>'], auto_start: true, auto_mount: false,
  });
  await shell.load();
  assert.equal(await shell.text('#app-version'), 'v1.0.21');
  assert.equal(await shell.page.locator('.meta').first().textContent(),
    'v1.0.21 · Closing this window keeps the app in your menu bar / system tray.');
  assert.deepEqual(await shell.page.locator('#pinned-list .pinned-path').allTextContents(),
    ['Projects/A & B', 'Clients/<Smith>']);
  assert.deepEqual(await shell.page.locator('#pinned-list button').evaluateAll(
    (bs) => bs.map((b) => [b.textContent, b.dataset.path])),
  [['Unpin', 'Projects/A & B'], ['Unpin', 'Clients/<Smith>']]);
  assert.equal(await shell.text('#cache-usage'), '12.4 MB cached offline');
  assert.equal(await shell.page.isChecked('#auto-start'), true);
  assert.equal(await shell.page.isChecked('#auto-mount'), false);

  shell.state = signedInSnapshot({ pinned_paths: [], cache_usage_human: undefined, app_version: '' });
  await shell.emit('status-changed', null);
  assert.deepEqual(await shell.page.locator('#pinned-list li').allTextContents(),
    ['No offline folders yet. Pin a folder to open its files without Wi\u2011Fi.']);
  assert.equal(await shell.text('#cache-usage'), '');
  assert.equal(await shell.text('#app-version'), 'v1.0.21');
});

pageTest('the API URL field follows the snapshot unless it is empty', async (shell) => {
  shell.state = signedOutSnapshot();
  shell.state.api_base_url = 'https://api.zellow.cloud:8443/api/v1';
  await shell.load();
  assert.equal(await shell.page.inputValue('#api-url'), 'https://api.zellow.cloud:8443/api/v1');
  shell.state = { ...shell.state, api_base_url: '' };
  await shell.emit('status-changed', {});
  assert.equal(await shell.page.inputValue('#api-url'), 'https://api.zellow.cloud:8443/api/v1');
});

pageTest('without the command bridge the page says so and stays on sign-in', async (shell) => {
  await shell.load({ withInvoke: false });
  assert.match(await shell.errorLine(), /desktop API is unavailable.*reinstall/i);
  assert.equal(await shell.visible('login-section'), true);
  assert.equal(await shell.visible('advanced-settings'), true);
  assert.deepEqual(shell.calls, []);
  assert.equal(await shell.page.evaluate(() => window.__listenerCount('status-changed')), 1);
});

pageTest('without event subscription the page still works by its own refreshes', async (shell) => {
  shell.state = signedInSnapshot();
  await shell.load({ withListen: false });
  assert.equal(await shell.visible('drive-section'), true);
  assert.equal(await shell.errorLine(), null);
});

pageTest('every event subscription is made once, for the two events the page reads', async (shell) => {
  await shell.load();
  const counts = await shell.page.evaluate(() => ['status-changed', 'update-progress', 'update-downloaded']
    .map((e) => window.__listenerCount(e)));
  assert.deepEqual(counts, [1, 1, 0]);
});

pageTest('a status-changed event refreshes through get_state, not from its payload', async (shell) => {
  await shell.load();
  shell.state = signedInSnapshot({ mounted: true });
  await shell.emit('status-changed', signedOutSnapshot());
  assert.equal(shell.callsOf('get_state').length, 2);
  assert.equal(await shell.visible('drive-section'), true);
  shell.fail('get_state', 'state unavailable');
  await shell.emit('status-changed', null);
  assert.equal(await shell.errorLine(), 'state unavailable');
  assert.equal(await shell.visible('drive-section'), true, 'the screens keep what they showed');
});

// ---- styling ---------------------------------------------------------

async function dot(shell) {
  return shell.page.evaluate(() => {
    const s = getComputedStyle(document.getElementById('status-dot'));
    return { color: s.backgroundColor, ring: s.boxShadow, animation: s.animationName, duration: s.animationDuration };
  });
}

const DOT_CASES = [
  { state: signedOutSnapshot(), color: 'rgb(143, 163, 191)', ring: 'none', animation: 'none' },
  { state: signedInSnapshot(), color: 'rgb(34, 197, 94)', ring: 'rgba(34, 197, 94, 0.15) 0px 0px 0px 4px', animation: 'none' },
  { state: signedInSnapshot({ mounted: true }), color: 'rgb(59, 130, 246)', ring: 'rgba(59, 130, 246, 0.18) 0px 0px 0px 4px', animation: 'none' },
  { state: signedInSnapshot({ sync_phase: 'syncing' }), color: 'rgb(245, 158, 11)', ring: 'none', animation: 'pulse' },
  { state: signedInSnapshot({ sync_phase: 'error' }), color: 'rgb(239, 68, 68)', ring: 'none', animation: 'none' },
  { state: signedInSnapshot({ online: false }), color: 'rgb(239, 68, 68)', ring: 'none', animation: 'none' },
];

pageTest('the status dot takes the colour of the card state', async (shell) => {
  await shell.load();
  for (const c of DOT_CASES) {
    shell.state = c.state;
    await shell.emit('status-changed', null);
    const got = await dot(shell);
    assert.deepEqual({ color: got.color, ring: got.ring, animation: got.animation },
      { color: c.color, ring: c.ring, animation: c.animation }, JSON.stringify(c.state.sync_phase));
  }
});

pageTest('reduced motion: the syncing dot keeps its colour and does not pulse', async (shell) => {
  await shell.page.emulateMedia({ reducedMotion: 'reduce' });
  shell.state = signedInSnapshot({ sync_phase: 'syncing', sync_total: 2, sync_done: 1 });
  await shell.load();
  // On a loaded machine the first answer may reach the card a little after
  // the load is idle: wait for the syncing colour (bounded), then read.
  await shell.untilPage(() => getComputedStyle(document.getElementById('status-dot')).backgroundColor === 'rgb(245, 158, 11)',
    null, 'the syncing colour on the status dot');
  const got = await dot(shell);
  assert.equal(got.color, 'rgb(245, 158, 11)');
  assert.equal(got.duration, '1e-05s');
  const transition = await shell.page.$eval('#sync-progress-bar', (b) => getComputedStyle(b).transitionDuration);
  assert.equal(transition, '1e-05s');
});

// A raw transport error as the sync reports it: far wider than the card.
const TRANSPORT_ERROR = 'change feed: request failed: Failed to connect to api.zellow.cloud port 443 after 21004 ms: '
  + 'Could not connect to server (Connection timed out while waiting for the TLS handshake)';

pageTest('long details and breadcrumbs stay on one line with an ellipsis; the whole text is in their title', async (shell) => {
  shell.state = signedInSnapshot({ sync_phase: 'error', sync_detail: TRANSPORT_ERROR });
  const folder = 'Projects/' + 'Long folder name '.repeat(6);
  shell.on('list_drive_folders', () => [{ name: 'deep', path: folder }]);
  await shell.load();
  await shell.page.selectOption('#folder-picker', folder);
  await shell.click('#folder-open-btn');
  for (const id of ['status-detail', 'folder-breadcrumb']) {
    const box = await shell.page.$eval(`#${id}`, (el) => ({
      cut: el.scrollWidth > el.clientWidth,
      lineHeight: parseFloat(getComputedStyle(el).lineHeight) || 20,
      height: el.getBoundingClientRect().height,
      overflow: getComputedStyle(el).textOverflow,
    }));
    assert.equal(box.cut, true, id);
    assert.equal(box.overflow, 'ellipsis', id);
    assert.ok(box.height < box.lineHeight * 1.6, `${id} is one line`);
  }
  assert.deepEqual(await shell.page.evaluate(() => ['status-detail', 'folder-breadcrumb']
    .map((id) => document.getElementById(id).title)), [TRANSPORT_ERROR, folder.split('/').filter((p) => p).join(' / ')]);
  shell.state = signedInSnapshot({ mounted: true });
  await shell.emit('status-changed', null);
  assert.equal(await shell.page.$eval('#status-detail', (el) => el.title), 'R: · Synced 2 min ago', 'the title follows the text');
  const width = await shell.page.evaluate(() => document.documentElement.scrollWidth);
  assert.equal(width, 440, 'nothing widens the page');
});

pageTest('a disabled button keeps its variant colour at 45 % opacity', async (shell) => {
  shell.state = signedInSnapshot();
  await shell.load();
  const style = await shell.page.$eval('#open-folder-btn', (b) => {
    const s = getComputedStyle(b);
    return { opacity: s.opacity, background: s.backgroundColor, cursor: s.cursor };
  });
  assert.deepEqual(style, { opacity: '0.45', background: 'rgb(26, 39, 64)', cursor: 'not-allowed' });
});

pageTest('the hidden class wins over every display rule', async (shell) => {
  shell.state = signedInSnapshot();
  await shell.load();
  const displays = await shell.page.evaluate(() => ['update-banner', 'sync-progress', 'unmount-btn', 'error']
    .map((id) => getComputedStyle(document.getElementById(id)).display));
  assert.deepEqual(displays, ['none', 'none', 'none', 'none']);
});
