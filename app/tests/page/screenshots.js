// Writes a PNG of every screen and state of the window's page, at the
// window's size (some at 320 px wide), for a person to look at: rendered by Chromium into
// <output folder>/chromium and by the program's own window (WebKitGTK,
// page_host named by PAGE_HOST; needs a display) into <output folder>/webkit.
// Usage: node screenshots.js <output folder>
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { ShellPage, launchBrowser, signedInSnapshot, signedOutSnapshot, startServer } = require('./harness.js');
const { WebKitPage } = require('./webkit.js');

const TREE = [{ name: 'Projects', path: 'Projects' }, { name: 'Clients', path: 'Clients' }];
const UPDATE = { update_available: true, latest_version: '1.0.22', release_notes: 'Faster folder listings and fixes.' };
// An ordinary company address (44 characters) and a long company name.
const LONG_NAMES = {
  user_email: 'estimating.department@marbleandgraniteco.com',
  company_name: 'Granite & Quartz Works of Northern California',
  pinned_paths: ['Projects/Northern California Kitchen Remodels/2026'],
};
const TRANSPORT_ERROR = 'change feed: request failed: Failed to connect to api.zellow.cloud port 443 after 21004 ms: '
  + 'Could not connect to server';

const SCREENS = [
  { name: '01-sign-in', state: signedOutSnapshot() },
  {
    name: '02-sign-in-error',
    state: signedOutSnapshot(),
    act: async (shell) => {
      shell.fail('login', 'Invalid email or password.');
      await shell.fill('#email', 'ann@marbleworks.example');
      await shell.fill('#password', 'wrong');
      await shell.click('#login-btn');
    },
  },
  {
    name: '03-sign-in-advanced',
    state: { ...signedOutSnapshot(), allow_custom_api_url: true },
    act: (shell) => shell.click('#advanced-settings summary'),
  },
  {
    name: '04-pairing-pending',
    state: signedOutSnapshot(),
    act: async (shell) => {
      shell.on('pair_start', () => ({ user_code: 'WDJB-MJHT', verification_uri: '', device_code: 'd', interval: 5 }));
      shell.on('pair_poll', () => 'pending');
      await shell.click('#sso-btn');
    },
  },
  { name: '05-connected-not-mounted', state: signedInSnapshot() },
  {
    name: '06-mounted-with-pins-and-connectors',
    state: signedInSnapshot({
      mounted: true,
      pinned_paths: ['Projects/Smith Kitchen', 'Clients/Acme & Sons <HQ>'],
      slabsmith_enabled: true,
      slabsmith_status: 'Last run 09:05: 12 slabs sent, 3 photos',
      lt3raptor_status: 'Last run 09:10: 1 job sent',
    }),
  },
  { name: '07-syncing-progress', state: signedInSnapshot({ mounted: true, sync_phase: 'syncing', sync_detail: 'Refreshing Projects/Smith Kitchen', sync_done: 3, sync_total: 8 }) },
  { name: '08-sync-issue', state: signedInSnapshot({ mounted: true, sync_phase: 'error', sync_detail: 'change feed: connection timed out' }) },
  { name: '09-offline', state: signedInSnapshot({ mounted: true, online: false }) },
  { name: '10-update-available', state: signedInSnapshot({ mounted: true }), update: UPDATE },
  {
    name: '11-update-downloading',
    state: signedInSnapshot({ mounted: true }),
    update: UPDATE,
    act: async (shell) => {
      shell.defer('install_update');
      await shell.click('#update-btn');
      await shell.emit('update-progress', { downloaded: 420, total: 1000 });
    },
  },
  { name: '12-update-check-failed', state: signedInSnapshot(), updateError: 'update check failed: HTTP 503' },
  { name: '13-legacy-app', state: signedInSnapshot({ mounted: true, legacy_app_detected: true }) },
  { name: '14-folders-unavailable', state: signedInSnapshot({ online: false }), foldersError: 'You are offline.' },
  {
    name: '15-connector-test',
    state: signedInSnapshot(),
    act: async (shell) => {
      shell.on('test_slabsmith', () => 'Connected to SlabSmith: 1,204 slabs in dbo.Slabs');
      await shell.evaluate(() => { document.getElementById('slabsmith-connection').closest('details').open = true; });
      await shell.click('#slabsmith-test-btn');
    },
  },
  // The program's window always has its bridge.
  { name: '16-no-desktop-api', state: signedOutSnapshot(), load: { withInvoke: false }, chromiumOnly: true },
  { name: '17-long-names', state: signedInSnapshot({ mounted: true, ...LONG_NAMES }) },
  { name: '18-long-names-320', state: signedInSnapshot({ mounted: true, ...LONG_NAMES }), width: 320 },
  { name: '19-sign-in-320', state: signedOutSnapshot(), width: 320 },
  {
    name: '20-sync-failed-under-toolbar',
    state: signedInSnapshot({ mounted: true, sync_phase: 'error', sync_detail: TRANSPORT_ERROR }),
    act: async (shell) => {
      shell.fail('sync_now', TRANSPORT_ERROR);
      await shell.click('#sync-btn');
    },
  },
  {
    name: '21-connector-test-failed',
    state: signedInSnapshot({ mounted: true }),
    act: async (shell) => {
      shell.fail('test_slabsmith', 'reach SQL Server at localhost\\SLABSMITHSQL: Login failed for user \'corvane\'.');
      await shell.evaluate(() => { document.getElementById('slabsmith-connection').closest('details').open = true; });
      await shell.click('#slabsmith-test-btn');
    },
  },
  {
    name: '22-long-names-320-sync-failed',
    state: signedInSnapshot({ mounted: true, ...LONG_NAMES }),
    width: 320,
    act: async (shell) => {
      shell.fail('sync_now', TRANSPORT_ERROR);
      await shell.click('#sync-btn');
    },
  },
  {
    // The pinned list redrawn by a status publication while the unpin runs:
    // Unpin keeps its label (it has no busy one).
    name: '23-unpinning',
    state: signedInSnapshot({ mounted: true, pinned_paths: ['Projects/Smith Kitchen', 'Clients/Acme & Sons <HQ>'] }),
    act: async (shell) => {
      shell.defer('unpin_folder');
      await shell.click('#pinned-list button');
      await shell.emit('status-changed', null);
    },
  },
  {
    // Pin with nothing chosen does nothing: the error of a failed sync stays.
    name: '24-pin-with-nothing-chosen',
    state: signedInSnapshot({ mounted: true, pinned_paths: ['Clients'] }),
    act: async (shell) => {
      shell.fail('sync_now', TRANSPORT_ERROR);
      await shell.click('#sync-btn');
      await shell.click('#pin-btn');
    },
  },
  {
    // After a pin: the picker back at "Select a folder…" with the field.
    name: '25-pinned-picker-emptied',
    state: signedInSnapshot({ mounted: true, pinned_paths: ['Clients'] }),
    act: async (shell) => {
      shell.on('pin_folder', () => {
        shell.state = signedInSnapshot({ mounted: true, pinned_paths: ['Clients', 'Projects'] });
        return null;
      });
      await shell.select('#folder-picker', 'Projects');
      await shell.click('#pin-btn');
    },
  },
  {
    name: '26-open-folder-failed',
    state: signedInSnapshot({ mounted: true }),
    act: async (shell) => {
      shell.fail('open_mount', 'no application handles inode/directory');
      await shell.click('#open-folder-btn');
    },
  },
  {
    // The same failure, then a success: the error stays until an action
    // that clears the line first.
    name: '27-open-folder-failed-then-opened',
    state: signedInSnapshot({ mounted: true }),
    act: async (shell) => {
      shell.fail('open_mount', 'no application handles inode/directory');
      await shell.click('#open-folder-btn');
      shell.on('open_mount', () => null);
      await shell.click('#open-folder-btn');
    },
  },
  // The lines of a damaged offline cache, whole on the card at the window's width.
  {
    name: '28-cache-started-afresh',
    state: signedInSnapshot({ mounted: true, sync_phase: 'error', sync_detail: 'Offline cache was damaged; pin your folders again' }),
  },
  {
    name: '29-cache-folder-not-writable',
    state: signedInSnapshot({ mounted: true, sync_phase: 'error', sync_detail: 'Offline cache damaged; its folder cannot be written' }),
  },
  {
    name: '30-cache-damaged-remove-old-copies',
    state: signedInSnapshot({ mounted: true, sync_phase: 'error', sync_detail: 'Offline cache damaged; remove its old copies' }),
  },
];

// Sets up the fake shell of one screen, loads it and acts.
async function render(shell, s, file) {
  shell.state = s.state;
  shell.on('list_drive_folders', () => TREE);
  if (s.foldersError) shell.fail('list_drive_folders', s.foldersError);
  if (s.update) shell.on('check_for_update', () => s.update);
  if (s.updateError) shell.fail('check_for_update', s.updateError);
  await shell.load(s.load);
  if (s.width) await shell.setViewport(s.width, 720);
  if (s.act) await s.act(shell);
  await shell.idle();
  await shell.screenshot(file);
  await shell.assertClean();
  console.log(file);
}

async function main() {
  const out = path.resolve(process.argv[2] || 'screenshots');
  for (const engine of ['chromium', 'webkit']) fs.mkdirSync(path.join(out, engine), { recursive: true });
  const server = await startServer();
  const browser = await launchBrowser();
  try {
    for (const s of SCREENS) {
      const page = await browser.context.newPage();
      try {
        await render(new ShellPage(page, server), s, path.join(out, 'chromium', `${s.name}.png`));
      } finally {
        await page.close();
      }
    }
  } finally {
    await browser.close();
    server.close();
  }
  for (const s of SCREENS.filter((x) => !x.chromiumOnly)) {
    const shell = new WebKitPage();
    try {
      await render(shell, { ...s, load: undefined }, path.join(out, 'webkit', `${s.name}.png`));
    } finally {
      await shell.close();
    }
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
