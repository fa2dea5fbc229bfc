// Starts the MCP reference server ("everything") over one of its HTTP
// transports for a test:
//   node everything_http.mjs streamableHttp|sse
// The reference server listens on the port in PORT on every interface; here
// it listens on 127.0.0.1 only, on a port the system picks (PORT=0), and the
// first line on standard output is "listening on 127.0.0.1:<port>". Its own
// console chatter is silenced (set PEER_DEBUG=1 to keep it), so that a test
// that does not drain the pipes never stalls the server.
import net from "node:net";

const transport = process.argv[2];
if (transport !== "streamableHttp" && transport !== "sse") {
  process.stderr.write("usage: node everything_http.mjs streamableHttp|sse\n");
  process.exit(2);
}

const report = (line) => process.stdout.write(`${line}\n`);
if (process.env.PEER_DEBUG !== "1") {
  for (const name of ["log", "error", "warn", "info", "debug"]) console[name] = () => {};
}

// The reference server calls listen(PORT, callback).
const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (port, ...rest) {
  const callback = typeof rest[rest.length - 1] === "function" ? rest.pop() : undefined;
  this.once("listening", () => report(`listening on 127.0.0.1:${this.address().port}`));
  return listen.call(this, Number(port), "127.0.0.1", callback);
};

process.env.PORT = "0";
await import("@modelcontextprotocol/server-everything/dist/index.js");
