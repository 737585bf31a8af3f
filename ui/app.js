'use strict';

// The main window shows the application's Status record in three steps and hands every
// click, choice and key press to the application. It decides nothing itself.

const DOMAIN = 'quilby.app';
const FOOT_NOTE = 'Closing this window keeps it running in the tray.';
// WebKitGTK names the Windows key "Super" and never reports it in metaKey, so the page
// follows it being held from its own key events.
const LONE_MODIFIERS = ['Control', 'Alt', 'Shift', 'Meta', 'Super'];

let latest = null;
let capturing = false;
let superHeld = false;

const $ = (id) => document.getElementById(id);

function present(value) {
  return value !== null && value !== undefined && value !== '';
}

function presentTime(value) {
  return value !== null && value !== undefined && value !== 0;
}

function failureText(failure) {
  if (typeof failure === 'string') return failure;
  if (failure && typeof failure.message === 'string') return failure.message;
  return String(failure);
}

function invoke(command, args) {
  return window.quilby.invoke(command, args || {});
}

// Status arrives every few seconds and mostly repeats itself; an element is only touched when
// its text changes, so a repeat costs the page no new nodes and no layout.
function setText(id, text) {
  const el = $(id);
  if (el.textContent !== text) el.textContent = text;
}

// Shows or hides an element that carries a text, emptying it when hidden.
function setLine(id, text) {
  const el = $(id);
  setText(id, present(text) ? text : '');
  if (el.hidden !== !present(text)) el.hidden = !present(text);
}

function run(command, args) {
  return invoke(command, args).then(
    (result) => {
      if (result !== null && typeof result === 'object' && present(result.version)) show(result);
      return result;
    },
    (failure) => {
      setLine('error', failureText(failure));
      return undefined;
    });
}

function refresh() {
  return run('get_status');
}

function gameNote(status, outdated) {
  if (!present(status.folder)) {
    return 'Choose your World of Warcraft folder. In the Battle.net app: the cog next to Play, then Show in Explorer.';
  }
  if (!present(status.addon_version)) return 'The quilby Ledger addon is not installed in this game yet.';
  if (outdated) return `Addon version ${status.addon_version} is installed. Version ${latest} is available.`;
  const files = status.files || [];
  if (files.length === 0) {
    return `Addon version ${status.addon_version} is installed. Play, collect some auction mail, then log out or type /reload.`;
  }
  return `Addon version ${status.addon_version} installed. Saved file last written ${ago(files[0].modified)}.`;
}

function linkNote(status) {
  if (status.linked) {
    return `This computer is called ${status.device} on your account page. It can upload your addon file and nothing else.`;
  }
  if (present(status.link_code)) return `Type this code at ${DOMAIN}/link. The page has opened in your browser.`;
  if (status.linking) return 'Sign in with Discord on the page that opened, then press Link this computer.';
  return `Opens ${DOMAIN} in your browser. Sign in with Discord there and press Link this computer.`;
}

function syncState(status, ready) {
  if (!ready) return 'Waiting for steps 1 and 2';
  let text;
  if (presentTime(status.last_sync)) {
    const message = present(status.last_message) ? status.last_message : 'Uploaded.';
    text = `${message} Last upload ${ago(status.last_sync)}.`;
  } else {
    text = present(status.last_message) ? status.last_message
      : 'Ready. Your first upload happens after you next log out of the game.';
  }
  if (status.schedule === 'manual') return `${text} Automatic sending is off.`;
  if (presentTime(status.next_check)) return `${text} Next check ${until(status.next_check)}.`;
  return text;
}

function show(status) {
  setText('version', `Version ${status.version}`);
  setLine('error', status.error);

  const folder = present(status.folder);
  const addon = present(status.addon_version);
  const outdated = addon && present(latest) && older(status.addon_version, latest);
  $('step-game').className = folder && addon ? 'step done' : 'step todo';
  setText('game-path', folder ? status.folder : 'World of Warcraft: Forever was not found');
  setText('game-note', gameNote(status, outdated));
  $('addon').hidden = !(folder && (!addon || outdated));
  setText('addon', addon ? 'Update the addon' : 'Install the addon');

  const linked = Boolean(status.linked);
  const linking = Boolean(status.linking);
  $('step-link').className = linked ? 'step done' : 'step todo';
  if (linked) {
    setText('link-state', `Linked to ${present(status.account_name) ? status.account_name : 'your account'}`);
  } else {
    setText('link-state', linking ? 'Waiting for you in the browser' : 'Not linked');
  }
  setText('link-note', linkNote(status));
  setLine('link-code', status.link_code);
  $('link').hidden = linked || linking;
  $('link-with-code').hidden = linked || linking;
  $('cancel').hidden = !linking;
  $('unlink').hidden = !linked;

  const ready = linked && folder;
  $('step-sync').className = ready ? 'step done' : 'step';
  $('sync').disabled = !ready;
  setText('sync-state', syncState(status, ready));

  $('autostart').checked = Boolean(status.autostart);
  $('schedule').value = status.schedule;
  $('hotkey').checked = Boolean(status.hotkey);
  if (!capturing) setText('keys', pretty(status.hotkey_keys));
  $('keys').disabled = !status.hotkey;
  setText('hotkey-label', status.hotkey_taken ? 'Search box (those keys are taken):' : 'Search box on');
}

// Time phrases. Rounding to the nearest whole number sends halves up, so the smallest
// counts are 2 minutes, 2 hours and 2 days.
function nowSeconds() {
  return Math.floor(Date.now() / 1000);
}

function ago(time) {
  const d = Math.max(0, nowSeconds() - time);
  if (d < 90) return 'just now';
  if (d < 5400) return `${Math.round(d / 60)} minutes ago`;
  if (d < 129600) return `${Math.round(d / 3600)} hours ago`;
  return `${Math.round(d / 86400)} days ago`;
}

function until(time) {
  const d = time - nowSeconds();
  if (d < 45) return 'in under a minute';
  const n = Math.round(d / 60);
  return n === 1 ? 'in about 1 minute' : `in about ${n} minutes`;
}

// Is version a older than version b? Only the first three pieces count, as numbers.
function older(a, b) {
  const pieces = (version) => {
    const parts = String(version).split('.');
    return [0, 1, 2].map((i) => (/^[0-9]+$/.test(parts[i] || '') ? Number(parts[i]) : 0));
  };
  const pa = pieces(a);
  const pb = pieces(b);
  for (let i = 0; i < 3; i++) {
    if (pa[i] !== pb[i]) return pa[i] < pb[i];
  }
  return false;
}

// "Control+Alt+Shift+KeyF" reads "Ctrl+Alt+Shift+F".
function pretty(keys) {
  if (keys === null || keys === undefined) return '';
  return String(keys).split('+').map((part) => {
    if (part === 'Control') return 'Ctrl';
    if (part === 'Super') return 'Win';
    return part.replace(/^(Key|Digit)/, '');
  }).join('+');
}

function note(text) {
  setText('foot-note', present(text) ? text : FOOT_NOTE);
}

// Key capture for the search box keys.
function startCapture() {
  capturing = true;
  $('keys').classList.add('on');
  setText('keys', 'Press the keys');
  note('Hold at least two of Ctrl, Alt and Shift and press a letter, number or function key. Esc cancels.');
}

function stopCapture() {
  capturing = false;
  $('keys').classList.remove('on');
}

function cancelCapture() {
  note('');
  stopCapture();
  refresh();
}

function combination(event) {
  const parts = [];
  if (event.ctrlKey) parts.push('Control');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey) parts.push('Shift');
  if (event.metaKey || superHeld) parts.push('Super');
  parts.push(event.code);
  return parts.join('+');
}

function onCaptureKey(event) {
  if (event.key === 'Super') superHeld = true;
  if (!capturing) return;
  // Space, Enter or the arrows must not act on the focused control.
  event.preventDefault();
  if (event.key === 'Escape') {
    cancelCapture();
    return;
  }
  if (LONE_MODIFIERS.includes(event.key)) return;
  invoke('set_search_keys', { keys: combination(event) }).then(
    (status) => {
      stopCapture();
      note(`Search box keys changed to ${pretty(status.hotkey_keys)}.`);
      show(status);
    },
    (failure) => {
      note(failureText(failure));
      setText('keys', 'Press the keys');
    });
}

function ignore() {}

function wire() {
  document.addEventListener('keydown', onCaptureKey, true);
  document.addEventListener('keyup', (e) => { if (e.key === 'Super') superHeld = false; }, true);
  window.addEventListener('blur', () => { superHeld = false; });

  $('choose').addEventListener('click', () => run('choose_folder'));
  $('find').addEventListener('click', () => {
    setText('game-path', 'Searching');
    run('find_game');
  });
  $('addon').addEventListener('click', () => {
    $('addon').disabled = true;
    run('install_addon').then(() => { $('addon').disabled = false; });
  });
  $('link').addEventListener('click', () => run('start_link', { withCode: false }).then(refresh));
  $('link-with-code').addEventListener('click', () => run('start_link', { withCode: true }).then(refresh));
  $('cancel').addEventListener('click', () => invoke('cancel_link').catch(ignore));
  $('unlink').addEventListener('click', () => run('unlink'));
  $('sync').addEventListener('click', () => {
    setText('sync-state', 'Uploading');
    run('sync_now');
  });
  $('ledger').addEventListener('click', () => invoke('open_site', { page: '/ledger' }).catch(ignore));
  $('autostart').addEventListener('change', (e) => run('set_autostart', { on: e.target.checked }));
  $('hotkey').addEventListener('change', (e) => run('set_hotkey', { on: e.target.checked }));
  $('schedule').addEventListener('change', (e) => run('set_schedule', { schedule: e.target.value }));
  $('keys').addEventListener('click', () => (capturing ? cancelCapture() : startCapture()));
}

wire();
invoke('latest_addon').then(
  (version) => {
    latest = version === undefined ? null : version;
    refresh();
  },
  ignore);
refresh();
window.quilby.listen('status', show);
setInterval(refresh, 30000);
