// The page tests' stand-in for the shell's bridge script: the same window.kestrelon.invoke and
// window.kestrelon.listen as the real one, answered by the test through the binding that rig.cjs
// exposes (__kestrelonRigInvoke) instead of the Qt web channel. It is injected before any page
// script, in every page the rig opens.
(() => {
    "use strict";
    if (window.kestrelon) {
        return;
    }
    const listeners = new Map();

    function invoke(name, args) {
        const text = JSON.stringify(args === undefined ? {} : args);
        // The real bridge answers on a later turn, after the channel's round trip; so does this.
        return window.__kestrelonRigInvoke(String(name), text).then((answer) => {
            if (answer && Object.prototype.hasOwnProperty.call(answer, "error")) {
                throw answer.error;
            }
            return answer ? JSON.parse(answer.ok) : null;
        });
    }

    function listen(event, handler) {
        const name = String(event);
        if (!listeners.has(name)) {
            listeners.set(name, new Set());
        }
        const entry = (value) => handler(value);
        listeners.get(name).add(entry);
        return Promise.resolve(() => {
            const handlers = listeners.get(name);
            if (handlers) {
                handlers.delete(entry);
            }
        });
    }

    // Called by the rig's emit(): delivers one shell event as the real bridge does (a fresh copy of
    // the payload for each delivery, a throwing handler does not stop the others). Answers how many
    // handlers it reached.
    function deliver(name, payloadText) {
        const handlers = listeners.get(String(name));
        if (!handlers) {
            return 0;
        }
        let reached = 0;
        for (const handler of [...handlers]) {
            reached += 1;
            try {
                handler({ event: String(name), payload: JSON.parse(payloadText) });
            } catch (error) {
                console.error(error);
            }
        }
        return reached;
    }

    Object.defineProperty(window, "__kestrelonRigDeliver", { value: deliver });
    Object.defineProperty(window, "kestrelon", {
        value: Object.freeze({ invoke, listen }),
        writable: false,
        configurable: false,
        enumerable: false,
    });
})();
