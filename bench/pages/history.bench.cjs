// The token-history benchmark under the page-benchmark runner: node bench/pages/run.cjs history
"use strict";

module.exports = require("./history_render.cjs");
