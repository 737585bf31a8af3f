// Stands in for the host's global object in the page tests. Injected at document start,
// before the page's own scripts. It records every invoke call, answers from what the test
// set up with answer(), lets the test fire events, and keeps the page's errors and policy
// violations for the runner to check.
(() => {
  const calls = [];
  let since = 0;
  const handlers = new Map();
  const answers = new Map();
  const intervals = [];
  const errors = [];
  const violations = [];
  const HOLD = Symbol('hold');

  // Values cross the real host as JSON text, so the page never shares objects with the test.
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  window.addEventListener('error', (e) => errors.push(String(e.message)));
  window.addEventListener('unhandledrejection', (e) => errors.push(`unhandled rejection: ${e.reason}`));
  document.addEventListener('securitypolicyviolation',
    (e) => violations.push(`${e.violatedDirective} ${e.blockedURI}`));

  // The page's repeating timers are recorded, not run: the test runs them when it wants.
  window.setInterval = (fn, ms) => {
    intervals.push({ fn, ms });
    return intervals.length;
  };

  window.quilby = {
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        const call = { command, args: copy(args), resolve, reject };
        calls.push(call);
        if (!answers.has(command)) return;  // held until the test settles it
        let reply = answers.get(command);
        if (typeof reply === 'function') reply = reply(copy(args));
        if (reply === HOLD) return;
        Promise.resolve(reply).then((value) => resolve(copy(value)), (text) => reject(text));
      });
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return Promise.resolve(() => handlers.get(event).delete(handler));
    },
  };

  window.__stub = {
    HOLD,
    errors,
    violations,
    // reply: a value, a function of the arguments, fail(text), or HOLD.
    answer(command, reply) {
      answers.set(command, reply);
    },
    fail(text) {
      return Promise.reject(text);
    },
    // The calls since the last forget(), as the host would have received them.
    log() {
      return calls.slice(since).map((c) => ({ command: c.command, args: c.args === undefined ? '(none)' : c.args }));
    },
    commands() {
      return calls.slice(since).map((c) => c.command);
    },
    forget() {
      since = calls.length;
    },
    // The latest call of a command, forgotten or not; the test can settle it if it is held.
    last(command) {
      return calls.filter((c) => c.command === command).pop();
    },
    fire(event, payload) {
      for (const handler of handlers.get(event) || []) handler(copy(payload));
    },
    listening(event) {
      return handlers.has(event) ? handlers.get(event).size : 0;
    },
    intervals() {
      return intervals.map((i) => i.ms);
    },
    runIntervals() {
      for (const i of intervals) i.fn();
    },
    // Fixes the page clock; the milliseconds just below the next second make rounding show.
    clock(seconds) {
      Date.now = () => seconds * 1000 + 999;
    },
    // Lets every answer and everything chained on it run.
    async settle() {
      for (let i = 0; i < 3; i++) await new Promise((r) => setTimeout(r, 0));
    },
    // A key press as the engine would deliver it to the focused control.
    press({ key, code = '', ctrl = false, alt = false, shift = false, meta = false }) {
      const target = document.activeElement || document.body;
      const event = new KeyboardEvent('keydown', {
        key, code, ctrlKey: ctrl, altKey: alt, shiftKey: shift, metaKey: meta,
        bubbles: true, cancelable: true, composed: true,
      });
      return { prevented: !target.dispatchEvent(event) };
    },
    el(id) {
      const el = document.getElementById(id);
      return {
        text: el.textContent,
        shown: el.getClientRects().length > 0,
        disabled: Boolean(el.disabled),
        className: el.className,
        checked: Boolean(el.checked),
        value: el.value === undefined ? null : el.value,
      };
    },
  };
})();
