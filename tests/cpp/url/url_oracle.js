// Reference results from Node's built-in URL class for url_node_diff_test.
// Input: one "<hex input> <hex base>" line per case ("-" for no base).
// Output: one line per case, "+<href>" or "-" when the input is rejected.
'use strict';
const fs = require('fs');

const lines = fs.readFileSync(process.argv[2], 'latin1').split('\n').filter((l) => l.length > 0);
const out = [];
for (const line of lines) {
  const [inputHex, baseHex] = line.split(' ');
  // Buffer decoding replaces invalid UTF-8 with U+FFFD, as the parser does.
  const input = Buffer.from(inputHex, 'hex').toString('utf8');
  try {
    const url = baseHex === '-' ? new URL(input)
                                : new URL(input, Buffer.from(baseHex, 'hex').toString('utf8'));
    out.push('+' + url.href);
  } catch (e) {
    out.push('-');
  }
}
fs.writeFileSync(process.argv[3], out.join('\n') + '\n');
