// The framework's core page API. The bridge has made the one global object,
// window.quintavo, with `invoke` and `listen`; this script adds the twelve
// namespaces through which the page calls the framework's commands
// ("plugin:<name>|<command>") and listens to events. Whether a call is
// admitted is the host's decision, not this script's.
(function () {
  'use strict';
  const q = window.quintavo;
  if (!q || q.core) return;

  const define = (target, key, value) =>
    Object.defineProperty(target, key, { value, enumerable: true });
  const camel = (name) => name.replace(/_([a-z])/g, (_, c) => c.toUpperCase());

  // ---- core: invoke, through a mock when a test installed one ------------
  let mock = null;
  function invoke(cmd, args = {}) {
    if (mock) return Promise.resolve().then(() => mock(cmd, args));
    return q.invoke(cmd, args);
  }
  const core = Object.freeze({ invoke });

  const mocks = Object.freeze({
    mockIPC(handler) { mock = handler; },
    clearMocks() { mock = null; },
  });

  // One page function per command: name(args) -> invoke('plugin:p|cmd', args).
  function commands(plugin, names, base) {
    const out = base || {};
    for (const name of names)
      out[camel(name)] = (args = {}) => invoke(`plugin:${plugin}|${name}`, args);
    return out;
  }

  // ---- event ---------------------------------------------------------------
  function eventTarget(target) {
    if (target === undefined) return { kind: 'Any' };
    if (typeof target === 'string') return { kind: 'AnyLabel', label: target };
    return target;
  }
  async function listen(event, handler, options = {}) {
    const id = q.nextListenerId();
    const removeHere = await q.listen(event, handler, id);
    try {
      await invoke('plugin:event|listen', { event, target: eventTarget(options.target), handler: id });
    } catch (error) {
      removeHere();
      throw error;
    }
    return () => {
      removeHere();
      invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  }
  // The event may arrive before the host has answered the listen call, while
  // there is no unlisten function yet: it is delivered, and the listener
  // removed once the function exists.
  async function once(event, handler, options) {
    let done = false;
    let unlisten = null;
    unlisten = await listen(event, (e) => {
      if (done) return;
      done = true;
      if (unlisten) unlisten();
      handler(e);
    }, options);
    if (done) unlisten();
    return unlisten;
  }
  const event = Object.freeze({
    listen,
    once,
    emit: (name, payload) => invoke('plugin:event|emit', { event: name, payload }),
    emitTo: (target, name, payload) =>
      invoke('plugin:event|emit_to', { target: eventTarget(target), event: name, payload }),
  });

  // ---- app -----------------------------------------------------------------
  const app = Object.freeze({
    getName: () => invoke('plugin:app|name'),
    getVersion: () => invoke('plugin:app|version'),
    getIdentifier: () => invoke('plugin:app|identifier'),
    getBundleType: () => invoke('plugin:app|bundle_type'),
    getFrameworkVersion: () => invoke('plugin:app|framework_version'),
    hide: () => invoke('plugin:app|app_hide'),
    show: () => invoke('plugin:app|app_show'),
    defaultWindowIcon: () => invoke('plugin:app|default_window_icon'),
    fetchDataStoreIdentifiers: () => invoke('plugin:app|fetch_data_store_identifiers'),
    removeDataStore: (uuid) => invoke('plugin:app|remove_data_store', { uuid }),
    setTheme: (theme) => invoke('plugin:app|set_app_theme', { theme }),
    setDockVisibility: (visible) => invoke('plugin:app|set_dock_visibility', { visible }),
    onBackButtonPress: (handler) => invoke('plugin:app|register_listener', { event: 'back-button', handler }),
    removeListener: (event, id) => invoke('plugin:app|remove_listener', { event, id }),
  });

  // ---- dpi -------------------------------------------------------------------
  class LogicalSize {
    constructor(width, height) { this.type = 'Logical'; this.width = width; this.height = height; }
    toPhysical(scale) { return new PhysicalSize(this.width * scale, this.height * scale); }
  }
  class PhysicalSize {
    constructor(width, height) { this.type = 'Physical'; this.width = width; this.height = height; }
    toLogical(scale) { return new LogicalSize(this.width / scale, this.height / scale); }
  }
  class LogicalPosition {
    constructor(x, y) { this.type = 'Logical'; this.x = x; this.y = y; }
    toPhysical(scale) { return new PhysicalPosition(this.x * scale, this.y * scale); }
  }
  class PhysicalPosition {
    constructor(x, y) { this.type = 'Physical'; this.x = x; this.y = y; }
    toLogical(scale) { return new LogicalPosition(this.x / scale, this.y / scale); }
  }
  const dpi = Object.freeze({ LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition });

  // ---- image, menu, tray, path ------------------------------------------------
  const image = Object.freeze(commands('image', ['from_bytes', 'from_path', 'new', 'rgba', 'size']));
  const menu = Object.freeze(commands('menu', [
    'append', 'create_default', 'get', 'insert', 'is_checked', 'is_enabled', 'items', 'new', 'popup',
    'prepend', 'remove', 'remove_at', 'set_accelerator', 'set_as_app_menu', 'set_as_help_menu_for_nsapp',
    'set_as_window_menu', 'set_as_windows_menu_for_nsapp', 'set_checked', 'set_enabled', 'set_icon',
    'set_text', 'text']));
  const tray = Object.freeze(commands('tray', [
    'get_by_id', 'new', 'remove_by_id', 'set_icon', 'set_icon_as_template', 'set_menu',
    'set_show_menu_on_left_click', 'set_temp_dir_path', 'set_title', 'set_tooltip', 'set_visible']));
  const path = Object.freeze({
    basename: (p, ext) => invoke('plugin:path|basename', { path: p, ext }),
    dirname: (p) => invoke('plugin:path|dirname', { path: p }),
    extname: (p) => invoke('plugin:path|extname', { path: p }),
    isAbsolute: (p) => invoke('plugin:path|is_absolute', { path: p }),
    join: (...paths) => invoke('plugin:path|join', { paths }),
    normalize: (p) => invoke('plugin:path|normalize', { path: p }),
    resolve: (...paths) => invoke('plugin:path|resolve', { paths }),
    resolveDirectory: (directory, p) => invoke('plugin:path|resolve_directory', { directory, path: p }),
  });

  // ---- window, webview, webviewWindow ------------------------------------------
  const WINDOW_COMMANDS = [
    'available_monitors', 'center', 'close', 'create', 'current_monitor', 'cursor_position', 'destroy',
    'get_all_windows', 'hide', 'inner_position', 'inner_size', 'internal_toggle_maximize',
    'is_always_on_top', 'is_closable', 'is_decorated', 'is_enabled', 'is_focused', 'is_fullscreen',
    'is_maximizable', 'is_maximized', 'is_minimizable', 'is_minimized', 'is_resizable', 'is_visible',
    'maximize', 'minimize', 'monitor_from_point', 'outer_position', 'outer_size', 'primary_monitor',
    'request_user_attention', 'scale_factor', 'set_always_on_bottom', 'set_always_on_top',
    'set_background_color', 'set_badge_count', 'set_badge_label', 'set_closable', 'set_content_protected',
    'set_cursor_grab', 'set_cursor_icon', 'set_cursor_position', 'set_cursor_visible', 'set_decorations',
    'set_effects', 'set_enabled', 'set_focus', 'set_focusable', 'set_fullscreen', 'set_icon',
    'set_ignore_cursor_events', 'set_max_size', 'set_maximizable', 'set_min_size', 'set_minimizable',
    'set_overlay_icon', 'set_position', 'set_progress_bar', 'set_resizable', 'set_shadow',
    'set_simple_fullscreen', 'set_size', 'set_size_constraints', 'set_skip_taskbar', 'set_theme',
    'set_title', 'set_title_bar_style', 'set_visible_on_all_workspaces', 'show', 'start_dragging',
    'start_resize_dragging', 'theme', 'title', 'toggle_maximize', 'unmaximize', 'unminimize'];
  const WEBVIEW_COMMANDS = [
    'clear_all_browsing_data', 'create_webview', 'create_webview_window', 'get_all_webviews',
    'internal_toggle_devtools', 'print', 'reparent', 'set_webview_auto_resize',
    'set_webview_background_color', 'set_webview_focus', 'set_webview_position', 'set_webview_size',
    'set_webview_zoom', 'webview_close', 'webview_hide', 'webview_position', 'webview_show',
    'webview_size'];
  const CURRENT_LABEL = q.label || 'main';

  // Methods of one window or web view: method(value) sends {label, value}.
  function handle(plugin, names, label) {
    const out = { label };
    for (const name of names) {
      const method = camel(name.replace(/^webview_/, ''));
      if (!(method in out))
        out[method] = (value) => invoke(`plugin:${plugin}|${name}`, value === undefined ? { label } : { label, value });
    }
    return Object.freeze(out);
  }
  const windowNs = Object.freeze({
    getCurrentWindow: () => handle('window', WINDOW_COMMANDS, CURRENT_LABEL),
    getAllWindows: async () =>
      (await invoke('plugin:window|get_all_windows')).map((label) => handle('window', WINDOW_COMMANDS, label)),
  });
  const webview = Object.freeze({
    getCurrentWebview: () => handle('webview', WEBVIEW_COMMANDS, CURRENT_LABEL),
    getAllWebviews: async () =>
      (await invoke('plugin:webview|get_all_webviews')).map((w) =>
        handle('webview', WEBVIEW_COMMANDS, typeof w === 'string' ? w : w.label)),
  });
  const webviewWindow = Object.freeze({
    getCurrentWebviewWindow: () => Object.freeze({
      ...handle('webview', WEBVIEW_COMMANDS, CURRENT_LABEL),
      ...handle('window', WINDOW_COMMANDS, CURRENT_LABEL),
    }),
  });

  const namespaces = {
    app, core, dpi, event, image, menu, mocks, path, tray, webview, webviewWindow, window: windowNs,
  };
  for (const [name, value] of Object.entries(namespaces)) define(q, name, value);
})();
