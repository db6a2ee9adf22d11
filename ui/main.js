// The Corvane Drive window's page. It keeps almost no state of its own: it
// reads the shell's status through get_state, acts only through the shell's
// commands and listens to two events.
//
// The shell gives the page one global bridge object, window.corvaneBridge:
//   invoke(command, args) -> Promise of the command's JSON answer; rejects
//                            with the command's error text
//   listen(event, handler) -> handler({ event, payload }) for every emit
//   openUrl(url)           -> Promise; opens an http(s) address in the
//                            desktop's browser
// invoke and listen are looked up once, here at start; openUrl when used.
'use strict';

(function () {
  const bridge = window.corvaneBridge || null;
  const invokeFn = bridge && typeof bridge.invoke === 'function' ? bridge.invoke.bind(bridge) : null;
  const listenFn = bridge && typeof bridge.listen === 'function' ? bridge.listen.bind(bridge) : null;

  const UPDATE_CHECK_INTERVAL_MS = 6 * 60 * 60 * 1000;
  const DEFAULT_PAIRING_INTERVAL_S = 5;
  // setTimeout runs a longer delay at once (it keeps 32 bits of
  // milliseconds, about 24.8 days); a longer pairing interval waits this long.
  const LONGEST_TIMER_MS = 2147483647;
  const NO_PINS_TEXT = 'No offline folders yet. Pin a folder to open its files without Wi\u2011Fi.';
  const CONNECTOR_ON_TEXT = 'On · the first sync starts in a few seconds.';

  let updateAvailable = false;
  let folderBrowsePath = '';
  let pairingActive = false;
  let pairingTimer = null;
  let folderPickerLoaded = false;
  let connectionFieldsLoaded = false;
  // Each connector's status text in the last snapshot applied.
  const connectorStatusShown = {};
  let updateButtonMode = null; // 'install' | 'retry' | null

  const $ = (id) => document.getElementById(id);

  function invoke(command, args) {
    if (!invokeFn) {
      return Promise.reject(new Error(
        'The desktop API is unavailable. Please reinstall the Corvane Drive desktop app.'));
    }
    try {
      return Promise.resolve(args === undefined ? invokeFn(command) : invokeFn(command, args));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  // Any value a command may fail with, as the text the user reads.
  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err instanceof Error) return err.message;
    if (err !== null && typeof err === 'object') {
      if (typeof err.message === 'string') return err.message;
      try {
        return JSON.stringify(err);
      } catch (_) {
        return String(err);
      }
    }
    return String(err);
  }

  // A snapshot field as text; absent or odd values become the empty text.
  const str = (value) => (typeof value === 'string' ? value : '');
  const count = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
  const setHidden = (el, hidden) => el.classList.toggle('hidden', hidden);

  // ---- errors beside their action -------------------------------------

  // Brings an element into the window only when some of it is out of view,
  // and only as far as that takes (never to the top of the window).
  function bringIntoView(el) {
    el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }

  // Where an error shows when nothing nearer is named: under the toolbar
  // on the drive screen, under the sign-in panel on the sign-in screen.
  function screenErrorPlace() {
    return $('drive-section').classList.contains('hidden') ? $('login-section') : $('drive-toolbar');
  }

  // The one error line, moved right after `place`: beside the action that
  // failed, not below the whole page. An error of the user's own action is
  // brought into view; one that comes by itself (a refresh, a listing
  // nobody asked for) leaves the page where the user has it. It stays until
  // the next action that clears the line first.
  function showError(err, place = screenErrorPlace(), { scroll = true } = {}) {
    const line = $('error');
    line.textContent = errorText(err);
    if (line.previousElementSibling !== place) place.after(line);
    setHidden(line, false);
    if (scroll) bringIntoView(line);
  }

  const showSignInError = (err) => showError(err, $('login-section'));
  const showToolbarError = (err) => showError(err, $('drive-toolbar'));
  const showFoldersError = (err, options) => showError(err, $('pin-row'), options);
  const showPreferencesError = (err) => showError(err, $('preferences-note'));
  const showBackgroundError = (err) => showError(err, screenErrorPlace(), { scroll: false });

  // A connector panel's status line: its outcomes, its errors included.
  function setPanelStatus(line, text, { error = false } = {}) {
    line.textContent = text;
    line.classList.toggle('status-line-error', error);
    if (error) bringIntoView(line);
  }

  function clearError() {
    const line = $('error');
    line.textContent = '';
    setHidden(line, true);
  }

  // ---- status card ----------------------------------------------------

  const CARD_CLASSES = ['status-disconnected', 'status-syncing', 'status-error',
    'status-offline', 'status-mounted', 'status-connected'];

  function applyProgress(s) {
    const total = count(s.sync_total);
    const done = count(s.sync_done);
    const row = $('sync-progress');
    if (s.sync_phase !== 'syncing' || !(total > 0)) {
      setHidden(row, true);
      return;
    }
    const percent = Math.min(100, Math.round((done / total) * 100));
    $('sync-progress-bar').style.width = percent + '%';
    $('sync-progress-count').textContent = done + '/' + total + ' files';
    setHidden(row, false);
  }

  // The first matching rule gives the card's style, title and detail.
  function cardFor(s) {
    if (s.logged_in !== true) {
      return ['status-disconnected', 'Not connected', 'Sign in to mount your company drive'];
    }
    if (s.sync_phase === 'syncing') {
      return ['status-syncing', 'Syncing', str(s.sync_detail) || 'Updating files…'];
    }
    if (s.sync_phase === 'error') {
      return ['status-error', 'Sync issue', str(s.sync_detail) || 'Try Sync now'];
    }
    if (s.online === false) {
      return ['status-offline', 'Offline', 'Pinned files open read-only; reconnect to make changes'];
    }
    if (s.mounted === true) {
      return ['status-mounted', 'Drive mounted', str(s.mount_point) + ' · ' + str(s.last_sync_human)];
    }
    return ['status-connected', str(s.company_name), 'Ready to mount'];
  }

  function applyStatusCard(s) {
    const card = $('status-card');
    card.classList.remove(...CARD_CLASSES);
    applyProgress(s);
    if (s.logged_in === true) {
      $('subtitle').textContent = str(s.user_email) || str(s.company_name);
    } else {
      $('subtitle').textContent = 'Your company files, one click away';
    }
    const [style, title, detail] = cardFor(s);
    card.classList.add(style);
    $('status-title').textContent = title;
    setCutText($('status-detail'), detail);
  }

  // A line cut to one row with an ellipsis keeps its whole text in its
  // title, so a long error can still be read.
  function setCutText(el, text) {
    el.textContent = text;
    el.title = text;
  }

  // ---- state refresh --------------------------------------------------

  async function refreshState() {
    const answer = await invoke('get_state');
    const s = answer !== null && typeof answer === 'object' ? answer : {};

    if (str(s.api_base_url) !== '') $('api-url').value = s.api_base_url;
    setHidden($('advanced-settings'), s.allow_custom_api_url !== true);
    setHidden($('legacy-app-banner'), s.legacy_app_detected !== true);
    applyStatusCard(s);

    if (s.logged_in !== true) {
      setHidden($('login-section'), false);
      setHidden($('drive-section'), true);
      return;
    }
    setHidden($('login-section'), true);
    setHidden($('drive-section'), false);
    const mounted = s.mounted === true;
    setHidden($('mount-cta'), mounted);
    setHidden($('unmount-btn'), !mounted);
    $('open-folder-btn').disabled = !mounted;

    if (str(s.app_version) !== '') $('app-version').textContent = 'v' + s.app_version;

    if (!folderPickerLoaded) await loadFolderPicker('', { asked: false });

    renderPinnedList(Array.isArray(s.pinned_paths) ? s.pinned_paths : []);
    $('cache-usage').textContent = str(s.cache_usage_human);
    $('auto-start').checked = s.auto_start === true;
    $('auto-mount').checked = s.auto_mount === true;
    applyConnectors(s);
  }

  function refreshAndShowErrors() {
    return refreshState().catch(showBackgroundError);
  }

  function renderPinnedList(paths) {
    const list = $('pinned-list');
    const items = [];
    for (const value of paths) {
      const path = str(value);
      const item = document.createElement('li');
      const label = document.createElement('span');
      label.className = 'pinned-path';
      label.textContent = path;
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'btn btn-ghost';
      button.dataset.path = path;
      button.textContent = 'Unpin';
      item.append(label, button);
      items.push(item);
    }
    if (items.length === 0) {
      const item = document.createElement('li');
      item.className = 'empty';
      item.textContent = NO_PINS_TEXT;
      items.push(item);
    }
    list.replaceChildren(...items);
  }

  // ---- connector panels -----------------------------------------------

  const CONNECTORS = {
    slabsmith: {
      setCommand: 'set_slabsmith',
      testCommand: 'test_slabsmith',
      connecting: 'Connecting to SlabSmith…',
      args: () => ({
        enabled: $('slabsmith-enabled').checked,
        connection: $('slabsmith-connection').value,
        storage: $('slabsmith-storage').value,
      }),
      testArgs: () => ({ connection: $('slabsmith-connection').value }),
    },
    taglio: {
      setCommand: 'set_taglio',
      testCommand: 'test_taglio',
      connecting: 'Connecting to Slab Inventory…',
      args: () => ({
        enabled: $('taglio-enabled').checked,
        connection: $('taglio-connection').value,
      }),
      testArgs: () => ({ connection: $('taglio-connection').value }),
    },
    lt3raptor: {
      setCommand: 'set_lt3raptor',
      testCommand: 'test_lt3raptor',
      connecting: 'Opening LT3Raptor…',
      args: () => ({ enabled: $('lt3raptor-enabled').checked }),
      testArgs: () => undefined,
    },
  };

  function applyConnectors(s) {
    if (!connectionFieldsLoaded) {
      $('slabsmith-connection').value = str(s.slabsmith_connection);
      $('slabsmith-storage').value = str(s.slabsmith_storage);
      $('taglio-connection').value = str(s.taglio_connection);
      connectionFieldsLoaded = true;
    }
    for (const name of Object.keys(CONNECTORS)) {
      $(name + '-enabled').checked = s[name + '_enabled'] === true;
      const status = str(s[name + '_status']);
      const line = $(name + '-status');
      // An error of the panel's own action stays until a run tells
      // something new: the status comes again every few seconds.
      const keepError = line.classList.contains('status-line-error') && status === connectorStatusShown[name];
      if (status !== '' && !keepError) setPanelStatus(line, status);
      connectorStatusShown[name] = status;
    }
  }

  function wireConnector(name) {
    const c = CONNECTORS[name];
    const box = $(name + '-enabled');
    const status = $(name + '-status');
    // The panel's own status line tells every outcome of its actions, its
    // errors included: they belong to this connector, not to the page.
    const showPanelError = (err) => setPanelStatus(status, errorText(err), { error: true });
    box.addEventListener('change', async () => {
      const enabled = box.checked;
      try {
        await invoke(c.setCommand, c.args());
        setPanelStatus(status, enabled ? CONNECTOR_ON_TEXT : '');
      } catch (err) {
        box.checked = !enabled;
        showPanelError(err);
      }
    });
    const save = $(name + '-save-btn');
    if (save) {
      save.addEventListener('click', async () => {
        clearError();
        try {
          await invoke(c.setCommand, c.args());
          setPanelStatus(status, 'Saved.');
        } catch (err) {
          showPanelError(err);
        }
      });
    }
    const test = $(name + '-test-btn');
    test.addEventListener('click', async () => {
      clearError();
      test.disabled = true;
      setPanelStatus(status, c.connecting);
      try {
        const answer = await invoke(c.testCommand, c.testArgs());
        setPanelStatus(status, typeof answer === 'string' ? answer : errorText(answer));
      } catch (err) {
        showPanelError(err);
      } finally {
        test.disabled = false;
      }
    });
  }

  // ---- offline folders ------------------------------------------------

  function parentPath(path) {
    const parts = path.split('/').filter((p) => p !== '');
    parts.pop();
    return parts.join('/');
  }

  function pickerOption(value, label) {
    const option = document.createElement('option');
    option.value = value;
    option.textContent = label;
    return option;
  }

  // `asked`: the user browsed (Browse, Up); a failure then comes into view.
  async function loadFolderPicker(path, { asked = true } = {}) {
    folderBrowsePath = path;
    const parts = path.split('/').filter((p) => p !== '');
    setCutText($('folder-breadcrumb'), path === '' ? 'Drive' : parts.join(' / '));
    $('folder-up-btn').disabled = path === '';
    const picker = $('folder-picker');
    try {
      const answer = await invoke('list_drive_folders', { path: path === '' ? null : path });
      const options = [pickerOption('', 'Select a folder…')];
      for (const entry of Array.isArray(answer) ? answer : []) {
        if (entry === null || typeof entry !== 'object') continue;
        options.push(pickerOption(str(entry.path), str(entry.name)));
      }
      picker.replaceChildren(...options);
      folderPickerLoaded = true;
    } catch (err) {
      picker.replaceChildren(pickerOption('', 'Could not load folders'));
      folderPickerLoaded = false;
      showFoldersError('Could not load drive folders: ' + errorText(err), { scroll: asked });
    }
  }

  // ---- buttons with a busy label --------------------------------------

  // `ready`: false leaves a click without any effect at all.
  function busyAction(button, busyLabel, run, { showFailure = showToolbarError, ready = () => true } = {}) {
    button.addEventListener('click', async () => {
      if (!ready()) return;
      const idleLabel = button.textContent;
      clearError();
      button.disabled = true;
      button.textContent = busyLabel;
      try {
        await run();
      } catch (err) {
        showFailure(err);
      } finally {
        button.textContent = idleLabel;
        button.disabled = false;
      }
    });
  }

  // Runs a command and refreshes after it; a failure is shown.
  async function commandThenRefresh(command, args) {
    await invoke(command, args);
    await refreshState();
  }

  // ---- password sign-in -----------------------------------------------

  async function signIn() {
    const button = $('login-btn');
    clearError();
    button.disabled = true;
    button.textContent = 'Signing in…';
    try {
      await invoke('login', {
        apiUrl: $('api-url').value.trim(),
        email: $('email').value.trim(),
        password: $('password').value,
      });
      $('password').value = '';
      folderPickerLoaded = false;
      await refreshState();
      await checkForUpdate();
    } catch (err) {
      showSignInError(err);
    } finally {
      button.textContent = 'Sign in';
      button.disabled = false;
    }
  }

  // ---- device pairing -------------------------------------------------

  function stopPairing() {
    pairingActive = false;
    if (pairingTimer !== null) {
      clearTimeout(pairingTimer);
      pairingTimer = null;
    }
    setHidden($('pairing-status'), true);
    $('sso-btn').disabled = false;
    $('login-btn').disabled = false;
  }

  async function openUrl(url) {
    const open = bridge && typeof bridge.openUrl === 'function' ? bridge.openUrl : null;
    if (!open) throw new Error('opening links is unavailable');
    await open.call(bridge, url);
  }

  async function startPairing() {
    clearError();
    $('sso-btn').disabled = true;
    const apiUrl = $('api-url').value.trim();
    let start;
    try {
      start = await invoke('pair_start', { apiUrl });
    } catch (err) {
      stopPairing();
      showSignInError(err);
      return;
    }
    const info = start !== null && typeof start === 'object' ? start : {};
    $('pairing-code').textContent = str(info.user_code);
    setHidden($('pairing-status'), false);
    $('sso-btn').disabled = true;
    $('login-btn').disabled = true;
    const uri = str(info.verification_uri);
    if (uri !== '') {
      try {
        await openUrl(uri);
      } catch (err) {
        showSignInError('The approval page could not be opened automatically: ' + errorText(err));
      }
    }
    pairingActive = true;
    const seconds = count(info.interval) > 0 ? count(info.interval) : DEFAULT_PAIRING_INTERVAL_S;
    const intervalMs = Math.min(seconds * 1000, LONGEST_TIMER_MS);
    const deviceCode = info.device_code;

    const poll = async () => {
      pairingTimer = null;
      if (!pairingActive) return;
      let answer;
      try {
        answer = await invoke('pair_poll', { apiUrl, deviceCode });
      } catch (err) {
        stopPairing();
        showSignInError(err);
        return;
      }
      if (answer === 'approved') {
        stopPairing();
        folderPickerLoaded = false;
        try {
          await refreshState();
          await checkForUpdate();
        } catch (err) {
          showError(err);
        }
        return;
      }
      if (pairingActive) pairingTimer = setTimeout(poll, intervalMs);
    };
    pairingTimer = setTimeout(poll, intervalMs);
  }

  // ---- updates --------------------------------------------------------

  async function checkForUpdate() {
    updateAvailable = false;
    const banner = $('update-banner');
    const button = $('update-btn');
    try {
      const answer = await invoke('check_for_update');
      const info = answer !== null && typeof answer === 'object' ? answer : {};
      if (info.update_available !== true) {
        setHidden(banner, true);
        return;
      }
      updateAvailable = true;
      updateButtonMode = 'install';
      button.textContent = 'Install and restart';
      button.disabled = false;
      $('update-title').textContent = 'Update available · v' + str(info.latest_version);
      $('update-notes').textContent = str(info.release_notes) || 'A newer version of Corvane Drive is ready.';
      setHidden(banner, false);
    } catch (err) {
      updateButtonMode = 'retry';
      button.textContent = 'Retry';
      button.disabled = false;
      $('update-title').textContent = 'Update check failed';
      $('update-notes').textContent = errorText(err);
      setHidden(banner, false);
    }
  }

  async function onUpdateButton() {
    if (updateButtonMode === 'retry') {
      await checkForUpdate();
      return;
    }
    if (!updateAvailable) return;
    const button = $('update-btn');
    clearError();
    button.disabled = true;
    button.textContent = 'Downloading…';
    try {
      await invoke('install_update');
    } catch (err) {
      showToolbarError(err);
      button.textContent = 'Install and restart';
      button.disabled = false;
    }
  }

  function onUpdateProgress(event) {
    const payload = event !== null && typeof event === 'object' ? event.payload : null;
    if (payload === null || typeof payload !== 'object') return;
    const total = payload.total;
    const downloaded = count(payload.downloaded);
    if (typeof total !== 'number' || !Number.isFinite(total) || total === 0) return;
    const percent = Math.min(100, Math.round((downloaded / total) * 100));
    $('update-btn').textContent = 'Downloading ' + percent + '%';
  }

  // ---- wiring ---------------------------------------------------------

  function wireCheckbox(id, command) {
    const box = $(id);
    box.addEventListener('change', async () => {
      const enabled = box.checked;
      try {
        await invoke(command, { enabled });
      } catch (err) {
        box.checked = !enabled;
        showPreferencesError(err);
      }
    });
  }

  // Enter in a sign-in field signs in (not while a character is still being
  // composed by an input method).
  function submitOnEnter(event) {
    if (event.key === 'Enter' && !event.isComposing) signIn();
  }

  function wire() {
    $('login-btn').addEventListener('click', signIn);
    $('email').addEventListener('keydown', submitOnEnter);
    $('password').addEventListener('keydown', submitOnEnter);
    $('sso-btn').addEventListener('click', startPairing);
    $('pairing-cancel').addEventListener('click', stopPairing);
    // Escape cancels a pairing as its Cancel button does.
    document.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && !event.isComposing && !$('pairing-status').classList.contains('hidden')) {
        stopPairing();
      }
    });

    busyAction($('mount-btn-primary'), 'Mounting…', () => commandThenRefresh('mount_drive'));
    busyAction($('unmount-btn'), 'Unmounting…', () => commandThenRefresh('unmount_drive'));
    busyAction($('sync-btn'), 'Syncing…', () => commandThenRefresh('sync_now'));
    $('open-folder-btn').addEventListener('click', () => {
      invoke('open_mount').catch(showToolbarError);
    });
    $('logout-btn').addEventListener('click', () => {
      commandThenRefresh('logout').catch(showToolbarError);
    });

    const pinPath = () => $('pin-path').value.trim();
    busyAction($('pin-btn'), 'Pinning…', async () => {
      await invoke('pin_folder', { path: pinPath() });
      // The picker with the field, so that choosing the same folder again fills it.
      $('pin-path').value = '';
      $('folder-picker').value = '';
      await refreshState();
    }, { showFailure: showFoldersError, ready: () => pinPath() !== '' });
    // Unpin has no busy label and clears no error first: it stays usable while it runs.
    $('pinned-list').addEventListener('click', (event) => {
      const target = event.target instanceof Element ? event.target.closest('[data-path]') : null;
      if (!target) return;
      commandThenRefresh('unpin_folder', { path: target.dataset.path }).catch(showFoldersError);
    });

    $('folder-picker').addEventListener('change', () => {
      const value = $('folder-picker').value;
      if (value !== '') $('pin-path').value = value;
    });
    $('folder-open-btn').addEventListener('click', () => {
      const value = $('folder-picker').value;
      if (value === '') return;
      $('pin-path').value = value;
      loadFolderPicker(value);
    });
    $('folder-up-btn').addEventListener('click', () => loadFolderPicker(parentPath(folderBrowsePath)));

    wireCheckbox('auto-start', 'set_auto_start');
    wireCheckbox('auto-mount', 'set_auto_mount');
    for (const name of Object.keys(CONNECTORS)) wireConnector(name);

    $('update-btn').addEventListener('click', onUpdateButton);
  }

  function subscribe() {
    if (!listenFn) return;
    try {
      listenFn('status-changed', () => { refreshAndShowErrors(); });
      listenFn('update-progress', (event) => {
        try {
          onUpdateProgress(event);
        } catch (_) {
          // A malformed progress event changes nothing.
        }
      });
    } catch (err) {
      showBackgroundError(err);
    }
  }

  function start() {
    wire();
    subscribe();
    refreshState().then(checkForUpdate, showBackgroundError);
    setInterval(checkForUpdate, UPDATE_CHECK_INTERVAL_MS);
  }

  start();
})();
