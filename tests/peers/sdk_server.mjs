// An MCP server built on the official TypeScript SDK, for the interop cases
// the reference server does not cover: a tool listing spread over several
// pages, a tool that never answers, requests from the server to the client,
// progress and log notifications, error results, structured content and every
// content kind a tool result may hold.
//
// Usage:
//   node sdk_server.mjs stdio|http [--protocol-version=V] [ignored...]
// Other arguments are ignored, so a test can mark the process's command line
// to find it later. --protocol-version stands in for a server of another
// revision: it answers initialize with V whatever the client offers.
//
// In http mode the server listens on 127.0.0.1 on a port the system picks and
// prints "listening on 127.0.0.1:<port>" as its first line on standard
// output. It serves streamable HTTP at /mcp (event-stream answers), /mcp-json
// (JSON answers), /mcp-resumable (event ids on every stream, kept for
// resumption) and /mcp-stateless (no sessions), and the older HTTP+SSE
// transport at /sse (messages to /messages).
import { randomUUID } from "node:crypto";
import { writeFileSync } from "node:fs";
import http from "node:http";

import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { SSEServerTransport } from "@modelcontextprotocol/sdk/server/sse.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import {
  CallToolRequestSchema,
  CreateMessageResultSchema,
  ElicitResultSchema,
  EmptyResultSchema,
  ListRootsResultSchema,
  ListToolsRequestSchema,
} from "@modelcontextprotocol/sdk/types.js";

const PAGE_SIZE = 3;

// 1x1 PNG and a 4-sample WAV: small, but real files of their kind.
const PNG_BASE64 =
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
const WAV_BASE64 = "UklGRiwAAABXQVZFZm10IBAAAAABAAEAQB8AAIA+AAACABAAZGF0YQgAAAAAAP9/AID/fw==";

// ASCII, two-, three- and four-byte UTF-8, a line separator and a quote.
const BIG_UNIT = "ab\u00e9\u20ac\u{1F600}\u2028\"\n";

const objectSchema = (properties = {}) => ({ type: "object", properties });

// The listing, in the order the server gives it (deliberately not sorted).
const TOOLS = [
  {
    name: "echo",
    description: "Returns its arguments as the JSON text it received.",
    inputSchema: objectSchema({ text: { type: "string" } }),
  },
  {
    name: "content-kinds",
    description: "One item of every content kind a tool result may hold.",
    inputSchema: objectSchema(),
  },
  {
    name: "structured",
    description: "Structured content that matches its output schema.",
    inputSchema: objectSchema(),
    outputSchema: {
      type: "object",
      properties: {
        z: { type: "string" },
        a: { type: "array" },
        n: { type: "object" },
      },
      required: ["z", "a", "n"],
    },
  },
  {
    name: "fail",
    description: "A result flagged isError, with the given text as its only item.",
    inputSchema: objectSchema({ text: { type: "string" } }),
  },
  {
    name: "throw",
    description: "Fails the request itself with a JSON-RPC error.",
    inputSchema: objectSchema(),
  },
  {
    name: "hang",
    description: "Never answers; remembers why it was cancelled.",
    inputSchema: objectSchema({ touch: { type: "string" } }),
  },
  {
    name: "cancellations",
    description: "The reasons of every cancelled hang call so far, one per line.",
    inputSchema: objectSchema({ atLeast: { type: "number" } }),
  },
  {
    name: "server-requests",
    description: "Sends sampling, elicitation, ping and roots requests to the client and reports the answers.",
    inputSchema: objectSchema(),
  },
  {
    name: "progress",
    description: "Reports progress and log messages while it works, then answers.",
    inputSchema: objectSchema({ steps: { type: "number" } }),
  },
  {
    name: "session-id",
    description: "The transport's session id, empty on stdio.",
    inputSchema: objectSchema(),
  },
  {
    name: "poll",
    description: "Ends its own event stream early and answers on the resumed one.",
    inputSchema: objectSchema(),
  },
  {
    name: "big",
    description: "A text of `count` repetitions of a short mixed-script unit.",
    inputSchema: objectSchema({ count: { type: "number" } }),
  },
  {
    name: "annotated",
    title: "Annotated <Tool>",
    description: "Carries a title, hints, metadata & an output schema.",
    inputSchema: { type: "object", properties: { q: { type: "string", minLength: 1.0 } }, required: ["q"] },
    outputSchema: { type: "object", properties: { ok: { type: "boolean" } } },
    annotations: { title: "Annotations title", readOnlyHint: true, destructiveHint: true },
    _meta: { "z-key": 1e21, "a-key": { nested: [1.5, "x"] } },
  },
  {
    name: "no-description",
    inputSchema: { type: "object" },
    annotations: { title: "Only the annotations' title", openWorldHint: false },
  },
];

// Reasons given by the client when it cancelled a hang call, for all sessions
// of this process.
const cancelReasons = [];
const cancelWaiters = [];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Asks the client something and describes the answer in one line.
async function ask(extra, request, schema) {
  try {
    const result = await extra.sendRequest(request, schema);
    return `${request.method}: result ${JSON.stringify(result)}`;
  } catch (e) {
    // The SDK puts "MCP error <code>: " before the client's message.
    const message = String(e.message).replace(/^MCP error -?\d+: /, "");
    return `${request.method}: error ${e.code} ${message}`;
  }
}

async function callTool(server, request, extra) {
  const args = request.params.arguments ?? {};
  switch (request.params.name) {
    case "echo":
      return { content: [{ type: "text", text: JSON.stringify(request.params.arguments) }] };
    case "content-kinds":
      return {
        content: [
          { type: "text", text: "kinds:", annotations: { audience: ["user"], priority: 0.5 } },
          {
            type: "image",
            data: PNG_BASE64,
            mimeType: "image/png",
            annotations: { priority: 0.25, audience: ["user", "assistant"] },
            _meta: { source: "peer" },
          },
          { type: "audio", data: WAV_BASE64, mimeType: "audio/wav" },
          {
            type: "resource",
            resource: { uri: "file:///notes.txt", mimeType: "text/plain", text: "a < b & c", _meta: { rev: 2 } },
          },
          {
            type: "resource",
            resource: { uri: "file:///blob.bin", blob: "AAEC/w==" },
            annotations: { lastModified: "2025-01-02T03:04:05Z" },
          },
          {
            type: "resource_link",
            uri: "file:///report.pdf",
            name: "report",
            title: "Quarterly report",
            description: "The numbers",
            mimeType: "application/pdf",
            size: 1234,
            annotations: { audience: ["assistant"], priority: 1 },
            icons: [{ src: "https://127.0.0.1/icon.png", mimeType: "image/png", sizes: ["16x16", "32x32"] }],
            _meta: { k: "v" },
          },
        ],
      };
    case "structured":
      return {
        content: [{ type: "text", text: "ignored when structured content is present" }],
        structuredContent: {
          z: "last <&>",
          a: [true, null, 1.0],
          n: { big: 12345678901234567890, tiny: 1e-7, half: 0.5, huge: 1e21 },
        },
      };
    case "fail":
      return {
        isError: true,
        content: typeof args.text === "string" ? [{ type: "text", text: args.text }] : [],
      };
    case "throw":
      throw new Error("the tool broke on purpose");
    case "hang":
      // `touch` names a file made once the call has arrived, so that a test
      // knows the request is in flight.
      if (typeof args.touch === "string") writeFileSync(args.touch, "");
      return new Promise((_, reject) => {
        extra.signal.addEventListener("abort", () => {
          cancelReasons.push(String(extra.signal.reason));
          for (const wake of cancelWaiters.splice(0)) wake();
          reject(new Error("cancelled"));
        });
      });
    case "cancellations": {
      // Waits (up to 10 seconds) until at least `atLeast` reasons are known:
      // a cancellation notice and the next call may travel on different
      // connections and arrive in either order.
      const atLeast = typeof args.atLeast === "number" ? args.atLeast : 0;
      const deadline = Date.now() + 10000;
      while (cancelReasons.length < atLeast && Date.now() < deadline) {
        await new Promise((resolve) => {
          cancelWaiters.push(resolve);
          setTimeout(resolve, deadline - Date.now());
        });
      }
      return { content: [{ type: "text", text: cancelReasons.join("\n") }] };
    }
    case "server-requests": {
      const lines = [];
      lines.push(
        await ask(
          extra,
          {
            method: "sampling/createMessage",
            params: { messages: [{ role: "user", content: { type: "text", text: "hi" } }], maxTokens: 5 },
          },
          CreateMessageResultSchema,
        ),
      );
      lines.push(
        await ask(
          extra,
          { method: "elicitation/create", params: { message: "name?", requestedSchema: objectSchema() } },
          ElicitResultSchema,
        ),
      );
      lines.push(await ask(extra, { method: "ping" }, EmptyResultSchema));
      lines.push(await ask(extra, { method: "roots/list" }, ListRootsResultSchema));
      return { content: [{ type: "text", text: lines.join("\n") }] };
    }
    case "progress": {
      const steps = typeof args.steps === "number" ? args.steps : 3;
      // The client asked for no progress token; the notices still come, as
      // some servers send them regardless, and the client must ignore them.
      const progressToken = extra._meta?.progressToken ?? "unrequested";
      for (let i = 1; i <= steps; i++) {
        await sleep(100);
        await extra.sendNotification({
          method: "notifications/progress",
          params: { progressToken, progress: i, total: steps, message: `step ${i}` },
        });
        await extra.sendNotification({
          method: "notifications/message",
          params: { level: "info", logger: "peer", data: `finished step ${i}` },
        });
      }
      await server.sendToolListChanged();
      return { content: [{ type: "text", text: `done after ${steps} steps` }] };
    }
    case "session-id":
      return { content: [{ type: "text", text: extra.sessionId ?? "" }] };
    case "poll": {
      await extra.sendNotification({
        method: "notifications/message",
        params: { level: "info", logger: "peer", data: "going away for a moment" },
      });
      if (extra.closeSSEStream === undefined) {
        return { content: [{ type: "text", text: "no resumable stream to close" }] };
      }
      // The client resumes with GET and Last-Event-ID (the server-side way of
      // polling a long operation); the rest arrives on the resumed stream.
      extra.closeSSEStream();
      extra.closeStandaloneSSEStream?.();
      await sleep(300);
      await extra.sendNotification({
        method: "notifications/message",
        params: { level: "info", logger: "peer", data: "back" },
      });
      return { content: [{ type: "text", text: "answered after the stream was closed" }] };
    }
    case "big":
      return { content: [{ type: "text", text: BIG_UNIT.repeat(args.count ?? 1) }] };
    case "annotated":
      return { content: [{ type: "text", text: "ok" }], structuredContent: { ok: true } };
    case "no-description":
      return { content: [] };
    default:
      throw new Error(`unknown tool: ${request.params.name}`);
  }
}

function createServer() {
  const server = new Server(
    { name: "sdk-peer", title: "SDK peer", version: "1.2.3", websiteUrl: "https://127.0.0.1/peer" },
    {
      capabilities: { tools: { listChanged: true }, logging: {} },
      instructions: "Test peer & friends",
    },
  );
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    const cursor = request.params?.cursor;
    const start = cursor === undefined ? 0 : Number(cursor.replace(/^page-/, ""));
    const end = start + PAGE_SIZE;
    return {
      tools: TOOLS.slice(start, end),
      ...(end < TOOLS.length ? { nextCursor: `page-${end}` } : {}),
    };
  });
  server.setRequestHandler(CallToolRequestSchema, (request, extra) => callTool(server, request, extra));
  // Stands in for a server of an older revision, which answers with the
  // revision it knows whatever the client offers.
  const revision = process.argv
    .find((arg) => arg.startsWith("--protocol-version="))
    ?.slice("--protocol-version=".length);
  if (revision) {
    const initialize = server._oninitialize.bind(server);
    server._oninitialize = async (request) => ({ ...(await initialize(request)), protocolVersion: revision });
  }
  return server;
}

async function serveStdio() {
  const server = createServer();
  await server.connect(new StdioServerTransport());
  // Leave as soon as the client closes our input, as a well-behaved server does.
  process.stdin.on("end", () => process.exit(0));
}

// Keeps every event sent on the streams of one session, so that a client can
// resume a broken stream from the last event id it saw.
class MemoryEventStore {
  events = []; // {id, streamId, message}

  async storeEvent(streamId, message) {
    const id = `${streamId}_${this.events.length}`;
    this.events.push({ id, streamId, message });
    return id;
  }

  async replayEventsAfter(lastEventId, { send }) {
    const at = this.events.findIndex((e) => e.id === lastEventId);
    if (at < 0) throw new Error(`unknown event id ${lastEventId}`);
    const { streamId } = this.events[at];
    for (const e of this.events.slice(at + 1)) {
      if (e.streamId === streamId) await send(e.id, e.message);
    }
    return streamId;
  }
}

// Streamable HTTP with sessions, with the transport `options` (JSON answers,
// resumable streams).
function statefulHandler(options) {
  const transports = new Map(); // session id -> transport
  return async (req, res) => {
    const id = req.headers["mcp-session-id"];
    let transport = id === undefined ? undefined : transports.get(id);
    if (transport === undefined) {
      if (id !== undefined || req.method !== "POST") {
        res.writeHead(404).end();
        return;
      }
      transport = new StreamableHTTPServerTransport({
        ...options(),
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (sid) => transports.set(sid, transport),
      });
      transport.onclose = () => transports.delete(transport.sessionId);
      await createServer().connect(transport);
    }
    await transport.handleRequest(req, res);
  };
}

// Streamable HTTP without sessions: every POST meets a fresh server, and
// there is no standalone stream to open or session to end.
async function statelessHandler(req, res) {
  if (req.method !== "POST") {
    res.writeHead(405, { Allow: "POST" }).end();
    return;
  }
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
  const server = createServer();
  res.on("close", () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res);
}

function serveHttp() {
  const routes = new Map([
    ["/mcp", statefulHandler(() => ({}))],
    ["/mcp-json", statefulHandler(() => ({ enableJsonResponse: true }))],
    ["/mcp-resumable", statefulHandler(() => ({ eventStore: new MemoryEventStore(), retryInterval: 50 }))],
    ["/mcp-stateless", statelessHandler],
  ]);
  const sse = new Map(); // session id -> transport

  const httpServer = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    try {
      const route = routes.get(url.pathname);
      if (route !== undefined) {
        await route(req, res);
        return;
      }
      if (url.pathname === "/sse" && req.method === "GET") {
        const transport = new SSEServerTransport("/messages", res);
        sse.set(transport.sessionId, transport);
        transport.onclose = () => sse.delete(transport.sessionId);
        await createServer().connect(transport);
        return;
      }
      if (url.pathname === "/messages" && req.method === "POST") {
        const transport = sse.get(url.searchParams.get("sessionId"));
        if (transport === undefined) {
          res.writeHead(404).end();
          return;
        }
        await transport.handlePostMessage(req, res);
        return;
      }
      res.writeHead(404).end();
    } catch (e) {
      if (!res.headersSent) res.writeHead(500).end(String(e));
    }
  });
  httpServer.listen(0, "127.0.0.1", () => {
    process.stdout.write(`listening on 127.0.0.1:${httpServer.address().port}\n`);
  });
}

const mode = process.argv[2] ?? "stdio";
if (mode === "stdio") {
  await serveStdio();
} else if (mode === "http") {
  serveHttp();
} else {
  process.stderr.write(`unknown mode ${mode}; use stdio or http\n`);
  process.exit(2);
}
