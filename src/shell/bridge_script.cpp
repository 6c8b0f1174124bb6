#include "shell/bridge_script.hpp"

namespace pellora::shell {

std::string_view bridge_script() {
    return R"js((() => {
  'use strict';
  if (window.top !== window || window.location.protocol !== 'pellora-ui:' || window.__PELLORA_IPC__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pellora;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  const send = (message) => post(stringify(message)).then((text) => {
    const answer = parse(text);
    if (answer.ok) return answer.value;
    throw answer.error;
  });
  const windowOp = (op) => { send({ kind: 'window', op }).catch(() => {}); };

  const listeners = new Map();
  const ipc = {
    invoke(cmd, args) {
      return send({ kind: 'invoke', cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    },
    listen(event, cb) {
      const name = String(event);
      const entry = { cb };
      let entries = listeners.get(name);
      if (!entries) { entries = new Set(); listeners.set(name, entries); }
      entries.add(entry);
      return () => { entries.delete(entry); };
    },
    window: Object.freeze({
      minimize() { windowOp('minimize'); },
      maximize() { windowOp('maximize'); },
      unmaximize() { windowOp('unmaximize'); },
      close() { windowOp('close'); },
      isMaximized() { return send({ kind: 'window', op: 'isMaximized' }); },
      startDragging() { windowOp('startDragging'); },
      hide() { windowOp('hide'); },
    }),
    desktop: Object.freeze({
      features() { return send({ kind: 'desktop', op: 'features' }); },
      setLaunchOnStartup(enabled) { return send({ kind: 'desktop', op: 'launchOnStartup', enabled: enabled === true }); },
      notify(summary, body) {
        send({ kind: 'desktop', op: 'notify', summary: String(summary), body: String(body) }).catch(() => {});
      },
    }),
  };
  Object.defineProperty(ipc, '__emit', {
    value(event, payloadText) {
      const entries = listeners.get(event);
      if (!entries || entries.size === 0) return;
      const payload = parse(payloadText);
      for (const entry of [...entries]) {
        try { entry.cb(payload); } catch (error) { console.error('Event listener failed:', error); }
      }
    },
  });
  Object.defineProperty(window, '__PELLORA_IPC__', { value: Object.freeze(ipc), writable: false, configurable: false });
})();
)js";
}

}  // namespace pellora::shell
