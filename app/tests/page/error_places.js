// Where a failed action's error shows, in any engine: beside the action (the
// error line right after the part of the page it belongs to, or a connector
// panel's own status line), and the page scrolls only when that place is out
// of view, and then only as far as it must.
'use strict';

const assert = require('node:assert/strict');

// Each action fails with the text "<name> failed". `line`: the error line
// shows right after this element; `status`: the panel's status line shows it
// and the error line stays hidden. `ready` runs before the action.
const ACTIONS = [
  { name: 'Mount Drive', command: 'mount_drive', button: '#mount-btn-primary', line: 'drive-toolbar' },
  { name: 'Sync now', command: 'sync_now', button: '#sync-btn', line: 'drive-toolbar', mounted: true },
  { name: 'Unmount', command: 'unmount_drive', button: '#unmount-btn', line: 'drive-toolbar', mounted: true },
  { name: 'Open folder', command: 'open_mount', button: '#open-folder-btn', line: 'drive-toolbar', mounted: true },
  { name: 'Sign out', command: 'logout', button: '#logout-btn', line: 'drive-toolbar' },
  { name: 'Launch at login', command: 'set_auto_start', button: '#auto-start', line: 'preferences-note' },
  { name: 'SlabSmith Test connection', command: 'test_slabsmith', button: '#slabsmith-test-btn', status: 'slabsmith-status' },
  { name: 'Slab Inventory Save', command: 'set_taglio', button: '#taglio-save-btn', status: 'taglio-status' },
  { name: 'LT3Raptor switch', command: 'set_lt3raptor', button: '#lt3raptor-enabled', status: 'lt3raptor-status' },
  {
    name: 'Pin',
    command: 'pin_folder',
    button: '#pin-btn',
    line: 'pin-row',
    ready: (shell) => shell.select('#folder-picker', 'Projects'),
  },
];

// Where the action's control is put before the click: in the middle of the
// window, or with its bottom edge at the window's bottom edge, so that the
// place of its error (below it) is out of view.
const POSITIONS = ['middle', 'at the bottom edge'];
const WIDTH = 440;
const HEIGHT = 720;

// In the page: how far down the document the control's bottom edge is.
function controlBottom(selector) {
  return document.querySelector(selector).getBoundingClientRect().bottom + window.scrollY;
}

// In the page: scrolls so that the control sits at `position`; answers
// whether the place where its error will show is then out of view.
function placeControl([selector, position, lineAfter, statusLine]) {
  const r = document.querySelector(selector).getBoundingClientRect();
  const by = position === 'middle' ? r.top + r.height / 2 - window.innerHeight / 2 : r.bottom - window.innerHeight + 2;
  window.scrollTo(0, window.scrollY + by);
  // The error line starts below the element it follows; a status line is
  // its own place.
  const place = document.getElementById(lineAfter || statusLine).getBoundingClientRect();
  return { placeBelow: (lineAfter ? place.bottom : place.top) >= window.innerHeight - 3 };
}

// In the page: what shows the error, where, and the scroll position.
function errorShown(statusId) {
  const line = document.getElementById('error');
  const lineShown = !line.closest('.hidden') && !line.classList.contains('hidden');
  const shown = statusId ? document.getElementById(statusId) : line;
  const r = shown.getBoundingClientRect();
  return {
    text: shown.textContent,
    lineShown,
    after: line.previousElementSibling ? line.previousElementSibling.id : null,
    color: getComputedStyle(shown).color,
    mutedColor: getComputedStyle(document.getElementById('cache-usage')).color,
    top: r.top,
    bottom: r.bottom,
    window: window.innerHeight,
    scrollY: window.scrollY,
  };
}

// Makes `action` fail with its control at `position` and checks where its
// error shows and how far the page moved. The answer is held until the
// click has landed, so only the page's own scrolling is measured.
async function checkErrorPlace(shell, action, position) {
  const what = `${action.name}, control ${position}`;
  if (action.ready) await action.ready(shell);
  await shell.evaluate(() => window.scrollTo(0, 0));
  // A control near the top of the page reaches the bottom edge only of a
  // window that short.
  const bottom = await shell.evaluate(controlBottom, action.button);
  await shell.setViewport(WIDTH, position === 'middle' ? HEIGHT : Math.min(HEIGHT, Math.ceil(bottom) + 2));
  const placed = await shell.evaluate(placeControl, [action.button, position, action.line, action.status]);
  assert.equal(placed.placeBelow, position !== 'middle', `${what}: the error's place is out of view before`);
  shell.defer(action.command);
  await shell.click(action.button);
  await shell.until(() => shell.deferred[action.command].length === 1, action.command);
  const before = await shell.evaluate(() => window.scrollY);
  await shell.rejectNext(action.command, `${action.name} failed`);
  await shell.idle();
  const got = await shell.evaluate(errorShown, action.status || null);

  assert.equal(got.text, `${action.name} failed`, what);
  if (action.status) {
    assert.equal(got.lineShown, false, `${what}: the panel's status line alone shows it`);
    assert.notEqual(got.color, got.mutedColor, `${what}: the status line reads as an error`);
  } else {
    assert.equal(got.lineShown, true, what);
    assert.equal(got.after, action.line, `${what}: the error line's place`);
  }
  assert.ok(got.top >= -1 && got.bottom <= got.window + 1, `${what}: shown at ${got.top}..${got.bottom}`);
  if (position === 'middle') {
    assert.equal(got.scrollY, before, `${what}: the page stays where it was`);
  } else {
    assert.ok(got.scrollY > before, `${what}: the page scrolls to the error`);
    assert.ok(Math.abs(got.bottom - got.window) <= 1, `${what}: only as far as needed (bottom at ${got.bottom})`);
  }
  await shell.setViewport(WIDTH, HEIGHT);
}

module.exports = { ACTIONS, POSITIONS, checkErrorPlace };
