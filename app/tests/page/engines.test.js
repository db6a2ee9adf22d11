// What a person sees, checked in both engines the page meets: Chromium and
// the program's own window (WebKitGTK, see webkit.js). Every control's text
// stands out from its background, placeholders do not look like typed
// values, 200-character names never push the window sideways at 440 or 320
// px, the brand mark stays square beside long names, the folder picker is
// as tall as its buttons, an error shows beside its action, and the offline
// folders' actions keep to their text (Unpin without a busy label, Pin with
// an empty field doing nothing, the picker emptied after a pin, an error
// that stays until an action clears the line first).
'use strict';

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const { ACTIONS: ERROR_PLACE_ACTIONS, POSITIONS: ERROR_PLACE_POSITIONS, checkErrorPlace } = require('./error_places.js');
const checks = require('./page_checks.js');
const { ShellPage, launchBrowser, signedInSnapshot, signedOutSnapshot, startServer } = require('./harness.js');
const { WebKitPage } = require('./webkit.js');

const MIN_CONTRAST = 4.5;
// Failed actions whose error place is checked in both engines: a toolbar
// action at the top, a connection test in its panel, the call-to-action
// above the toolbar.
const ENGINE_ERROR_PLACES = ['Sync now', 'SlabSmith Test connection', 'Mount Drive'];
const WIDTHS = [440, 320];
const HEIGHT = 720;

// A name of `n` characters with no place to break a line.
function longName(prefix, n = 200) {
  return (prefix + 'SmithResidenceKitchenRemodel').repeat(20).slice(0, n);
}

const LONG_FOLDER = longName('Projects');
const LONG_STATE = {
  company_name: longName('Marble-Works'),
  user_email: longName('ann') + '@marbleworks.example',
  mount_point: longName('R:'),
  pinned_paths: [longName('Projects/Client'), 'Clients/Acme'],
  cache_usage_human: longName('12.4MB'),
  slabsmith_status: longName('Last-run'),
  taglio_status: longName('Last-run'),
  lt3raptor_status: longName('Last-run'),
  legacy_app_detected: true,
};

// An ordinary company address and name, long enough to fill the header's
// line at 440 and at 320 px.
const ORDINARY_LONG_NAMES = {
  user_email: 'estimating.department@marbleandgraniteco.com',
  company_name: 'Granite & Quartz Works of Northern California',
};

// The states looked at: each sets up the fake shell, loads, and acts.
const STATES = [
  {
    name: 'the empty sign-in form',
    setup: (shell) => { shell.state = { ...signedOutSnapshot(), allow_custom_api_url: true }; },
    act: async (shell) => {
      await shell.click('#advanced-settings summary');
      await shell.evaluate(() => { document.getElementById('api-url').value = ''; });
    },
  },
  {
    name: 'pairing with a long code and a long error',
    setup: (shell) => {
      shell.on('pair_start', () => ({ user_code: longName('CODE'), verification_uri: '', device_code: 'd',
        interval: 5 }));
      shell.on('pair_poll', () => 'pending');
    },
    act: async (shell) => {
      await shell.click('#sso-btn');
      await shell.evaluate((t) => {
        const e = document.getElementById('error');
        e.textContent = t;
        e.classList.remove('hidden');
      }, longName('error'));
    },
  },
  {
    name: 'signed in with long names everywhere',
    setup: (shell) => {
      shell.state = signedInSnapshot(LONG_STATE);
      shell.on('list_drive_folders', () => [{ name: LONG_FOLDER, path: LONG_FOLDER }, { name: 'Clients', path: 'Clients' }]);
      shell.on('check_for_update', () => ({ update_available: true, latest_version: longName('1.0'),
        release_notes: longName('notes') }));
    },
    act: async (shell) => {
      for (const summary of ['#slabsmith-connection', '#taglio-connection']) {
        await shell.evaluate((s) => { document.querySelector(s).closest('details').open = true; }, summary);
      }
      await shell.select('#folder-picker', LONG_FOLDER);
    },
  },
  {
    name: 'signed in with an ordinary long e-mail and company name',
    setup: (shell) => { shell.state = signedInSnapshot({ ...ORDINARY_LONG_NAMES, mounted: true }); },
    act: async () => {},
  },
  {
    name: 'mounted, syncing, browsed into a long folder',
    setup: (shell) => {
      shell.state = signedInSnapshot({ ...LONG_STATE, mounted: true, sync_phase: 'syncing',
        sync_detail: longName('Refreshing'), sync_done: 3, sync_total: 8 });
      shell.on('list_drive_folders', (args) => (args && args.path
        ? [{ name: longName('Sub'), path: `${LONG_FOLDER}/${longName('Sub')}` }]
        : [{ name: LONG_FOLDER, path: LONG_FOLDER }]));
    },
    act: async (shell) => {
      await shell.select('#folder-picker', LONG_FOLDER);
      await shell.click('#folder-open-btn');
    },
  },
];

const ENGINES = [
  {
    name: 'Chromium',
    async start() {
      this.server = await startServer();
      this.browser = await launchBrowser();
    },
    async open(setup) {
      const shell = new ShellPage(await this.browser.context.newPage(), this.server);
      setup(shell);
      await shell.load({ clock: false });
      shell.close = () => shell.page.close();
      return shell;
    },
    async stop() {
      await this.browser.close();
      await new Promise((r) => this.server.close(r));
    },
  },
  {
    name: 'WebKitGTK',
    async start() {},
    async open(setup) {
      const shell = new WebKitPage();
      setup(shell);
      try {
        await shell.load();
        await shell.setViewport(440, HEIGHT);
      } catch (err) {
        await shell.close();
        throw err;
      }
      return shell;
    },
    async stop() {},
  },
];

for (const engine of ENGINES) {
  describe(engine.name, () => {
    before(() => engine.start());
    after(() => engine.stop());

    for (const state of STATES) {
      test(`${state.name}: contrast, placeholders, width, folder row`, async () => {
        const shell = await engine.open(state.setup);
        try {
          await state.act(shell);
          await shell.idle();
          const problems = [];
          for (const width of WIDTHS) {
            await shell.setViewport(width, HEIGHT);
            for (const c of await shell.evaluate(checks.lowContrastControls, MIN_CONTRAST)) {
              problems.push(`${width} px: ${c.control} has a contrast of ${c.ratio}:1`);
            }
            const overflow = await shell.evaluate(checks.horizontalOverflow);
            if (overflow.scroll > 0 || overflow.sticking.length > 0) {
              problems.push(`${width} px: the page scrolls ${overflow.scroll} px sideways; ${overflow.sticking}`);
            }
            const mark = await shell.evaluate(checks.brandMarkBox);
            if (mark.width !== 42 || mark.height !== 42) {
              problems.push(`${width} px: the brand mark is ${mark.width}x${mark.height}, not 42x42`);
            }
            for (const f of await shell.evaluate(checks.placeholderLooks)) {
              if (f.placeholder > f.label) problems.push(`${f.id}: the placeholder is brighter than the labels`);
              if ((f.value + 0.05) / (f.placeholder + 0.05) < 2) {
                problems.push(`${f.id}: the placeholder looks like a typed value`);
              }
            }
            if (await shell.visible('drive-section')) {
              const row = await shell.evaluate(checks.folderRowHeights);
              const heights = row.map((r) => r.height);
              if (Math.max(...heights) - Math.min(...heights) > 1) {
                problems.push(`${width} px: folder row heights ${JSON.stringify(row)}`);
              }
            }
          }
          assert.deepEqual(problems, []);
          await shell.assertClean();
        } finally {
          await shell.close();
        }
      });
    }

    test('a failed Mount brings its error into the window', async () => {
      const shell = await engine.open((s) => {
        s.state = signedInSnapshot();
        s.fail('mount_drive', 'the drive could not be mapped');
      });
      try {
        await shell.click('#mount-btn-primary');
        assert.equal(await shell.errorLine(), 'the drive could not be mapped');
        const place = await shell.evaluate(checks.errorLinePlace);
        assert.ok(place.top >= 0 && place.bottom <= place.window + 1, JSON.stringify(place));
      } finally {
        await shell.close();
      }
    });

    test('offline folders: Unpin without a busy label, an empty Pin doing nothing, the picker emptied after a pin',
      async () => {
        const shell = await engine.open((s) => {
          s.state = signedInSnapshot({ mounted: true, pinned_paths: ['Clients'] });
          s.on('list_drive_folders', () => [{ name: 'Projects', path: 'Projects' }]);
        });
        const look = () => shell.evaluate(() => {
          const line = document.getElementById('error');
          const pin = document.getElementById('pin-btn');
          return {
            unpin: [...document.querySelectorAll('#pinned-list button')].map((b) => [b.textContent, b.disabled]),
            pin: [pin.textContent, pin.disabled],
            picker: document.getElementById('folder-picker').value,
            field: document.getElementById('pin-path').value,
            error: line.classList.contains('hidden') ? null : line.textContent,
          };
        });
        try {
          shell.fail('open_mount', 'no application handles inode/directory');
          await shell.click('#open-folder-btn');
          shell.defer('unpin_folder');
          await shell.click('#pinned-list button');
          await shell.emit('status-changed', null);
          const opened = 'no application handles inode/directory';
          assert.deepEqual(await look(),
            { unpin: [['Unpin', false]], pin: ['Pin', false], picker: '', field: '', error: opened });
          shell.state = signedInSnapshot({ mounted: true });
          await shell.resolveNext('unpin_folder', null);
          await shell.idle();

          await shell.click('#pin-btn');
          assert.deepEqual(await look(), { unpin: [], pin: ['Pin', false], picker: '', field: '', error: opened });
          shell.on('pin_folder', () => null);
          await shell.select('#folder-picker', 'Projects');
          await shell.click('#pin-btn');
          assert.deepEqual(await look(), { unpin: [], pin: ['Pin', false], picker: '', field: '', error: null });
        } finally {
          await shell.close();
        }
      });

    for (const action of ERROR_PLACE_ACTIONS.filter((a) => ENGINE_ERROR_PLACES.includes(a.name))) {
      test(`${action.name}: a failure shows beside the action; the page moves only when it must`, async () => {
        const shell = await engine.open((s) => {
          s.state = signedInSnapshot({ mounted: action.mounted === true });
        });
        try {
          for (const position of ERROR_PLACE_POSITIONS) await checkErrorPlace(shell, action, position);
        } finally {
          await shell.close();
        }
      });
    }
  });
}
