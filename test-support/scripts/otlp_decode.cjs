// Decodes one OTLP ExportMetricsServiceRequest read from standard input with the message classes
// generated from the published OTLP definitions (the pinned @opentelemetry/otlp-transformer under
// the npm prefix given as the only argument), and prints it as JSON: field names in camelCase,
// 64-bit integers as decimal strings, the value oneof named by a "value" key. Malformed bytes end
// it with status 1 and the decoder's message on standard error.
'use strict';

const path = require('node:path');

const prefix = process.argv[2];
if (!prefix) {
    process.stderr.write('usage: otlp_decode.cjs NPM_PREFIX < request.bin\n');
    process.exit(2);
}
const root = require(path.join(prefix, 'node_modules/@opentelemetry/otlp-transformer/build/src/generated/root'));
const Request = root.opentelemetry.proto.collector.metrics.v1.ExportMetricsServiceRequest;

const chunks = [];
process.stdin.on('data', (chunk) => chunks.push(chunk));
process.stdin.on('end', () => {
    let message;
    try {
        message = Request.decode(Buffer.concat(chunks));
    } catch (error) {
        process.stderr.write(`not an ExportMetricsServiceRequest: ${error.message}\n`);
        process.exit(1);
    }
    const object = Request.toObject(message, { longs: String, oneofs: true });
    process.stdout.write(JSON.stringify(object));
});
