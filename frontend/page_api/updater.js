// The updater plug-in's page functions, added to the global object as
// `updater` once the core page API is there.
(function () {
  'use strict';
  const q = window.quintavo;
  if (!q || !q.core || 'updater' in q) return;
  const invoke = q.core.invoke;

  class Update {
    constructor(metadata) { Object.assign(this, metadata); }
    download(onEvent, options = {}) {
      return invoke('plugin:updater|download', { rid: this.rid, onEvent, ...options });
    }
    install() { return invoke('plugin:updater|install', { rid: this.rid }); }
    downloadAndInstall(onEvent, options = {}) {
      return invoke('plugin:updater|download_and_install', { rid: this.rid, onEvent, ...options });
    }
    close() { return invoke('plugin:resources|close', { rid: this.rid }); }
  }

  async function check(options = {}) {
    const metadata = await invoke('plugin:updater|check', { ...options });
    return metadata ? new Update(metadata) : null;
  }

  Object.defineProperty(q, 'updater', { value: Object.freeze({ Update, check }), enumerable: true });
})();
