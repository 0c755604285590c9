'use strict';
// The peer of the benchmarks: what a user would write instead of vandrel. Node's
// own HTTP server on the official mongodb driver, streaming GridFS downloads
// (bucket "fs") into the response, with vandrel's header fields, its 304 check
// (a tag with an empty digest matches a file stored without one), one byte range
// through the download stream's start/end options, and its /ping.
//
// Usage: node server.js <mongodb uri> <database> <port>
const http = require('node:http');
const { MongoClient, GridFSBucket, ObjectId } = require('mongodb');

const CACHE_CONTROL = 'max-age=2629000, public';

const [uri, databaseName, port] = process.argv.slice(2);
const client = new MongoClient(uri);
const db = client.db(databaseName);
const bucket = new GridFSBucket(db);
const files = db.collection('fs.files');

function reply(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'text/plain', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

async function ping(res) {
  try {
    await db.command({ ping: 1 });
    reply(res, 200, 'ack');
  } catch {
    reply(res, 404, 'nak');
  }
}

function objectId(text) {
  return ObjectId.isValid(text) && text.length === 24 ? new ObjectId(text) : null;
}

// An entity tag is "<id>_<md5>", with or without quotes.
function readTag(value) {
  const parts = (value ?? '').replace(/^W\//, '').replace(/^"(.*)"$/, '$1').split('_');
  if (parts.length !== 2) return null;
  const id = objectId(parts[0]);
  return id ? { id, md5: parts[1] } : null;
}

// The tag is current when fs.files still holds this id with this digest, or with
// no digest for an empty one.
async function tagIsCurrent(req, id) {
  const tag = readTag(req.headers['if-none-match']);
  if (!tag || !tag.id.equals(id)) return false;
  const md5 = tag.md5 === '' ? { $in: [null, ''] } : tag.md5;
  const [group] = await files
    .aggregate([{ $match: { _id: tag.id, md5 } }, { $group: { _id: 1, n: { $sum: 1 } } }])
    .toArray();
  return (group?.n ?? 0) > 0;
}

// One range "bytes=a-b" or "bytes=a-" as {start, end} (end exclusive, as the
// driver takes it), or null. The benchmarks send only ranges inside the file.
function readRange(value) {
  const match = /^bytes=(\d+)-(\d*)$/.exec(value ?? '');
  if (!match) return null;
  return { start: Number(match[1]), end: match[2] === '' ? undefined : Number(match[2]) + 1 };
}

function deliver(req, res, id) {
  const range = readRange(req.headers.range);
  const download = bucket.openDownloadStream(id, range ?? {});
  download.once('file', (file) => {
    const headers = {
      ETag: `${id}_${file.md5 ?? ''}`,
      'Cache-Control': CACHE_CONTROL,
      'Accept-Ranges': 'bytes',
      'Content-Length': file.length,
    };
    if (file.md5) headers['Content-MD5'] = file.md5;
    if (file.contentType) headers['Content-Type'] = file.contentType;
    if (!range) return res.writeHead(200, headers);
    const end = range.end ?? file.length;
    delete headers['Content-MD5'];
    headers['Content-Length'] = end - range.start;
    headers['Content-Range'] = `bytes ${range.start}-${end - 1}/${file.length}`;
    res.writeHead(206, headers);
  });
  download.once('error', () => (res.headersSent ? res.destroy() : reply(res, 404, 'not found')));
  res.once('close', () => download.destroy());
  download.pipe(res);
}

async function handle(req, res) {
  const segments = req.url.split('?')[0].split('/');
  if (segments.length === 2 && segments[1] === 'ping') return ping(res);
  const id = objectId(segments[segments.length - 2] ?? '');
  if (!id) return reply(res, 404, 'not found');
  if (await tagIsCurrent(req, id).catch(() => false)) {
    res.writeHead(304, { ETag: req.headers['if-none-match'], 'Cache-Control': CACHE_CONTROL });
    return res.end();
  }
  deliver(req, res, id);
}

http.createServer((req, res) => handle(req, res)).listen(Number(port), '127.0.0.1');
