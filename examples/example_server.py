#!/usr/bin/env python3
"""A small MCP server over stdio, for trying tavrik without any network.

Tools:
  echo          returns its "text" argument
  add           adds the numbers "a" and "b" (also as structured content)
  now           the current time in UTC, ISO 8601
  word_stats    counts the words and characters of "text" (structured content)
  fail          always reports a tool error (isError) with the given "reason"

Speaks newline-delimited JSON-RPC 2.0 on stdin/stdout; uses only the Python
standard library.
"""

import datetime
import json
import sys

PROTOCOL_VERSIONS = ["2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"]

TOOLS = [
    {
        "name": "echo",
        "description": "Return the given text unchanged.",
        "inputSchema": {
            "type": "object",
            "properties": {"text": {"type": "string", "description": "What to echo"}},
            "required": ["text"],
        },
        "annotations": {"readOnlyHint": True, "openWorldHint": False},
    },
    {
        "name": "add",
        "title": "Add two numbers",
        "description": "Add a and b.",
        "inputSchema": {
            "type": "object",
            "properties": {"a": {"type": "number"}, "b": {"type": "number"}},
            "required": ["a", "b"],
        },
        "outputSchema": {
            "type": "object",
            "properties": {"sum": {"type": "number"}},
            "required": ["sum"],
        },
        "annotations": {"readOnlyHint": True, "openWorldHint": False},
    },
    {
        "name": "now",
        "description": "The current date and time in UTC (ISO 8601).",
        "inputSchema": {"type": "object", "properties": {}},
        "annotations": {"readOnlyHint": True, "idempotentHint": False, "openWorldHint": False},
    },
    {
        "name": "word_stats",
        "description": "Count the words and characters of a text.",
        "inputSchema": {
            "type": "object",
            "properties": {"text": {"type": "string"}},
            "required": ["text"],
        },
        "annotations": {"title": "Word statistics", "readOnlyHint": True},
    },
    {
        "name": "fail",
        "description": "Always fails, to show how tool errors look.",
        "inputSchema": {"type": "object", "properties": {"reason": {"type": "string"}}},
        "annotations": {"destructiveHint": False},
    },
]


def text_result(text, is_error=False):
    return {"content": [{"type": "text", "text": text}], "isError": is_error}


def call_tool(name, args):
    if name == "echo":
        return text_result(str(args.get("text", "")))
    if name == "add":
        try:
            total = float(args["a"]) + float(args["b"])
        except (KeyError, TypeError, ValueError):
            return text_result("add needs numbers a and b", is_error=True)
        if total.is_integer():
            total = int(total)
        return {
            "content": [{"type": "text", "text": str(total)}],
            "structuredContent": {"sum": total},
        }
    if name == "now":
        stamp = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
        return text_result(stamp)
    if name == "word_stats":
        text = str(args.get("text", ""))
        return {
            "content": [{"type": "text", "text": f"{len(text.split())} words"}],
            "structuredContent": {"words": len(text.split()), "characters": len(text)},
        }
    if name == "fail":
        return text_result("failed on purpose: " + str(args.get("reason", "no reason given")),
                           is_error=True)
    return None


def handle(msg):
    method = msg.get("method")
    if "id" not in msg:
        return None  # a notification: nothing to answer
    rid = msg["id"]
    params = msg.get("params") or {}
    if method == "initialize":
        asked = params.get("protocolVersion")
        version = asked if asked in PROTOCOL_VERSIONS else PROTOCOL_VERSIONS[0]
        result = {
            "protocolVersion": version,
            "capabilities": {"tools": {}},
            "serverInfo": {"name": "tavrik-example", "title": "tavrik example server",
                           "version": "1.0.0"},
            "instructions": "Try echo, add, now, word_stats and fail.",
        }
    elif method == "ping":
        result = {}
    elif method == "tools/list":
        result = {"tools": TOOLS}
    elif method == "tools/call":
        result = call_tool(params.get("name"), params.get("arguments") or {})
        if result is None:
            return {"jsonrpc": "2.0", "id": rid,
                    "error": {"code": -32602, "message": f"unknown tool: {params.get('name')}"}}
    else:
        return {"jsonrpc": "2.0", "id": rid,
                "error": {"code": -32601, "message": f"method not found: {method}"}}
    return {"jsonrpc": "2.0", "id": rid, "result": result}


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            msg = json.loads(line)
        except json.JSONDecodeError:
            continue
        reply = handle(msg)
        if reply is not None:
            sys.stdout.write(json.dumps(reply, separators=(",", ":")) + "\n")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
