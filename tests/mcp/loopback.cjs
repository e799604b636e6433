// Preloaded into the MCP servers the tests start (node --require): every
// server of the process listens on 127.0.0.1 on a port the kernel picks,
// never on every interface, and the address is reported on standard error
// as "PELK_LISTENING <address> <port>".
'use strict';
const net = require('net');
const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  const callback = typeof args[args.length - 1] === 'function' ? args.pop() : undefined;
  this.once('listening', () => {
    const a = this.address();
    process.stderr.write(`PELK_LISTENING ${a.address} ${a.port}\n`);
  });
  return listen.call(this, { port: 0, host: '127.0.0.1' }, callback);
};
