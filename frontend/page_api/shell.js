// The shell plug-in's page functions, added to the global object as `shell`
// once the core page API is there.
(function () {
  'use strict';
  const q = window.quintavo;
  if (!q || !q.core || 'shell' in q) return;
  const invoke = q.core.invoke;

  class Child {
    constructor(pid) { this.pid = pid; }
    write(data) {
      const bytes = typeof data === 'string' ? data : Array.from(data);
      return invoke('plugin:shell|stdin_write', { pid: this.pid, buffer: bytes });
    }
    kill() { return invoke('plugin:shell|kill', { cmd: 'killChild', pid: this.pid }); }
  }

  class Command {
    constructor(program, args = [], options = {}) {
      this.program = program;
      this.args = typeof args === 'string' ? [args] : args;
      this.options = options;
    }
    static create(program, args, options) { return new Command(program, args, options); }
    execute() {
      return invoke('plugin:shell|execute', { program: this.program, args: this.args, options: this.options });
    }
    async spawn() {
      const pid = await invoke('plugin:shell|spawn', { program: this.program, args: this.args, options: this.options });
      return new Child(pid);
    }
  }

  const shell = Object.freeze({
    Command,
    Child,
    open: (path, openWith) => invoke('plugin:shell|open', { path, with: openWith }),
  });
  Object.defineProperty(q, 'shell', { value: shell, enumerable: true });
})();
