// The dialog plug-in's page functions, added to the global object as
// `dialog` once the core page API is there.
(function () {
  'use strict';
  const q = window.quintavo;
  if (!q || !q.core || 'dialog' in q) return;
  const invoke = q.core.invoke;
  const options = (o) => (typeof o === 'string' ? { title: o } : o || {});

  const dialog = Object.freeze({
    ask(message, opts) {
      const o = options(opts);
      return invoke('plugin:dialog|ask', {
        message: String(message), title: o.title, kind: o.kind,
        yesButtonLabel: o.okLabel, noButtonLabel: o.cancelLabel,
      });
    },
    confirm(message, opts) {
      const o = options(opts);
      return invoke('plugin:dialog|confirm', {
        message: String(message), title: o.title, kind: o.kind,
        okButtonLabel: o.okLabel, cancelButtonLabel: o.cancelLabel,
      });
    },
    message(message, opts) {
      const o = options(opts);
      return invoke('plugin:dialog|message', {
        message: String(message), title: o.title, kind: o.kind, okButtonLabel: o.okLabel,
      });
    },
    open: (opts = {}) => invoke('plugin:dialog|open', { options: opts }),
    save: (opts = {}) => invoke('plugin:dialog|save', { options: opts }),
  });
  Object.defineProperty(q, 'dialog', { value: dialog, enumerable: true });
})();
