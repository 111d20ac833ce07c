// The pages' way to the native side: window.kestrelon.invoke(name, args) runs a program command and
// resolves with its JSON result or rejects with its error text; window.kestrelon.listen(event,
// handler) subscribes to a shell event and resolves with a function that ends the subscription.
// The shell injects this script, after qwebchannel.js, into every page before the page's own
// scripts run.
(() => {
    "use strict";
    if (window.kestrelon) {
        return;
    }
    const pending = new Map();
    const listeners = new Map();
    let nextCall = 1;

    // The channel's transport is installed by the engine as the page's script context is created;
    // on an early start we look again on the next turns until it is there.
    function transport() {
        return new Promise((resolve) => {
            const look = () => {
                if (window.qt && window.qt.webChannelTransport) {
                    resolve(window.qt.webChannelTransport);
                } else {
                    setTimeout(look, 5);
                }
            };
            look();
        });
    }

    const bridge = transport().then((channelTransport) => new Promise((resolve) => {
        new QWebChannel(channelTransport, (channel) => {
            const native = channel.objects.kestrelon;
            native.reply.connect((call, ok, value) => {
                const waiting = pending.get(call);
                if (!waiting) {
                    return;
                }
                pending.delete(call);
                const parsed = JSON.parse(value);
                if (ok) {
                    waiting.resolve(parsed);
                } else {
                    waiting.reject(parsed);
                }
            });
            native.event.connect((name, payload) => {
                const handlers = listeners.get(name);
                if (!handlers) {
                    return;
                }
                const event = { event: name, payload: JSON.parse(payload) };
                for (const handler of [...handlers]) {
                    try {
                        handler(event);
                    } catch (error) {
                        console.error(error);
                    }
                }
            });
            resolve(native);
        });
    }));

    function invoke(name, args) {
        const text = JSON.stringify(args === undefined ? {} : args);
        return bridge.then((native) => new Promise((resolve, reject) => {
            const call = nextCall++;
            pending.set(call, { resolve, reject });
            native.invoke(String(name), text, call);
        }));
    }

    function listen(event, handler) {
        const name = String(event);
        if (!listeners.has(name)) {
            listeners.set(name, new Set());
        }
        const entry = (value) => handler(value);
        listeners.get(name).add(entry);
        return bridge.then(() => () => {
            const handlers = listeners.get(name);
            if (handlers) {
                handlers.delete(entry);
            }
        });
    }

    Object.defineProperty(window, "kestrelon", {
        value: Object.freeze({ invoke, listen }),
        writable: false,
        configurable: false,
        enumerable: false,
    });
})();
