// The checks of the public log that the lookup page makes in the browser:
// an entry's inclusion proof against a checkpoint's root, a consistency
// proof between two checkpoints, a checkpoint note's parsing, its Ed25519
// signature by a verifier key and that key's ID, and the rules the
// deadline checkpoint sets. Nothing here touches the page: the page's
// script (lookup.js) calls these, and so do the tests under Node
// (collector/tests/unit/web/), where this file is a CommonJS module.
// Hashing and signatures are WebCrypto's (globalThis.crypto.subtle).
// Errors thrown carry a Polish message that the page shows as it is.
const LogChecks = (() => {
  'use strict';

  const utf8 = new TextEncoder();
  const subtle = () => globalThis.crypto.subtle;

  const fromBase64 = (text) => {
    if (typeof text !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0)
      throw new Error('to nie jest base64');
    return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  };
  const toHex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  const join = (...parts) => {
    const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) { out.set(p, at); at += p.length; }
    return out;
  };
  const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
  const sha256 = async (data) => new Uint8Array(await subtle().digest('SHA-256', data));
  const leafHash = (entry) => sha256(join(new Uint8Array([0]), utf8.encode(entry)));
  const nodeHash = (left, right) => sha256(join(new Uint8Array([1]), left, right));
  const half = (n) => Math.floor(n / 2);
  const odd = (n) => n % 2 === 1;
  const powerOfTwo = (n) => {
    while (n > 1 && !odd(n)) n = half(n);
    return n === 1;
  };

  // RFC 9162 2.1.3.2: the root that `proof` gives for `leaf` at `index` in
  // a tree of `size` leaves, or null when the proof cannot be one for them.
  const rootFromProof = async (index, size, leaf, proof) => {
    if (!Number.isSafeInteger(index) || !Number.isSafeInteger(size) || index < 0 ||
        index >= size || !Array.isArray(proof)) return null;
    let fn = index, sn = size - 1, r = leaf;
    for (const p of proof) {
      if (sn === 0 || !(p instanceof Uint8Array) || p.length !== 32) return null;
      if (odd(fn) || fn === sn) {
        r = await nodeHash(p, r);
        while (!odd(fn) && fn !== 0) { fn = half(fn); sn = half(sn); }
      } else {
        r = await nodeHash(r, p);
      }
      fn = half(fn);
      sn = half(sn);
    }
    return sn === 0 ? r : null;
  };

  // True when `proof` shows `leaf` at `index` in the tree of `size` leaves
  // whose root is `root`.
  const checkInclusion = async (index, size, leaf, proof, root) => {
    const r = await rootFromProof(index, size, leaf, proof);
    return r !== null && same(r, root);
  };

  // RFC 9162 2.1.4.2: true when `proof` shows that the tree of `oldSize`
  // leaves with root `oldRoot` is the first part of the tree of `newSize`
  // leaves with root `newRoot`. Equal sizes need an empty proof and equal
  // roots; an empty old tree is the start of every tree.
  const checkConsistency = async (oldSize, newSize, oldRoot, newRoot, proof) => {
    if (!Number.isSafeInteger(oldSize) || !Number.isSafeInteger(newSize) || oldSize < 0 ||
        oldSize > newSize || !Array.isArray(proof)) return false;
    if (proof.some((p) => !(p instanceof Uint8Array) || p.length !== 32)) return false;
    if (oldSize === newSize) return proof.length === 0 && same(oldRoot, newRoot);
    if (oldSize === 0) return proof.length === 0;
    if (proof.length === 0) return false;
    // An old size that is a power of two is a whole subtree: its root
    // starts the path.
    const path = powerOfTwo(oldSize) ? [oldRoot, ...proof] : proof;
    let fn = oldSize - 1, sn = newSize - 1;
    while (odd(fn)) { fn = half(fn); sn = half(sn); }
    let fr = path[0], sr = path[0];
    for (const c of path.slice(1)) {
      if (sn === 0) return false;
      if (odd(fn) || fn === sn) {
        fr = await nodeHash(c, fr);
        sr = await nodeHash(c, sr);
        while (!odd(fn) && fn !== 0) { fn = half(fn); sn = half(sn); }
      } else {
        sr = await nodeHash(sr, c);
      }
      fn = half(fn);
      sn = half(sn);
    }
    return sn === 0 && same(fr, oldRoot) && same(sr, newRoot);
  };

  // A verifier key: <name>+<8 hex digits>+<base64(0x01 || 32-byte Ed25519 key)>,
  // the digits being the first 4 bytes of SHA-256(name || "\n" || 0x01 || key).
  const readKey = async (text) => {
    // The key data is base64, which may hold '+' itself; the name cannot.
    const line = String(text).trim(), first = line.indexOf('+'), second = line.indexOf('+', first + 1);
    const parts = first < 0 || second < 0 ? []
        : [line.slice(0, first), line.slice(first + 1, second), line.slice(second + 1)];
    if (parts.length !== 3 || !/^[\x21-\x7e]{1,255}$/.test(parts[0]) || !/^[0-9a-f]{8}$/.test(parts[1]))
      throw new Error('to nie jest klucz weryfikacyjny (nazwa+skrót+dane klucza)');
    let data;
    try { data = fromBase64(parts[2]); } catch (e) { throw new Error('dane klucza nie są w base64'); }
    if (data.length !== 33 || data[0] !== 1) throw new Error('to nie jest klucz Ed25519');
    const publicKey = data.slice(1);
    const hash = (await sha256(join(utf8.encode(parts[0]), new Uint8Array([10, 1]), publicKey))).slice(0, 4);
    if (toHex(hash) !== parts[1]) throw new Error('skrót klucza nie zgadza się z jego nazwą i danymi');
    return {text: parts.join('+'), name: parts[0], hash, publicKey};
  };

  // A signed checkpoint: the text up to the last blank line (with its final
  // line break), which is what is signed, and the signature lines after it,
  // each "— <name> <base64(4-byte key hash || signature)>".
  const readCheckpoint = (note) => {
    const split = typeof note === 'string' ? note.lastIndexOf('\n\n') : -1;
    if (split < 0 || !note.endsWith('\n')) throw new Error('to nie jest podpisana notatka');
    const text = note.slice(0, split + 1);
    const signatures = note.slice(split + 2, -1).split('\n').map((line) => {
      const m = /^\u2014 (\S+) (\S+)$/.exec(line);
      if (!m) throw new Error('wiersz podpisu w złej postaci');
      let bytes;
      try { bytes = fromBase64(m[2]); } catch (e) { throw new Error('wiersz podpisu w złej postaci'); }
      return {name: m[1], bytes};
    });
    const lines = text.split('\n');
    if (lines.length < 4 || lines[0] === '' || !/^(0|[1-9][0-9]*)$/.test(lines[1]) ||
        !Number.isSafeInteger(Number(lines[1])))
      throw new Error('punkt kontrolny w złej postaci');
    let root;
    try { root = fromBase64(lines[2]); } catch (e) { root = null; }
    if (!root || root.length !== 32) throw new Error('korzeń drzewa nie ma 32 bajtów');
    return {text, signatures, origin: lines[0], size: Number(lines[1]), root};
  };

  // 'ok' when every signature line of `key` (its name and key ID) verifies
  // and there is one; 'bad' otherwise; 'unsupported' when this WebCrypto
  // has no Ed25519.
  const checkSignature = async (checkpoint, key) => {
    const ours = checkpoint.signatures.filter((s) => s.name === key.name && s.bytes.length >= 4 &&
                                                    same(s.bytes.slice(0, 4), key.hash));
    if (ours.length === 0) return 'bad';
    let verifier;
    try {
      verifier = await subtle().importKey('raw', key.publicKey, {name: 'Ed25519'}, false, ['verify']);
    } catch (e) {
      return e && e.name === 'DataError' ? 'bad' : 'unsupported';
    }
    for (const s of ours) {
      let good = false;
      try {
        good = s.bytes.length === 68 &&
               await subtle().verify({name: 'Ed25519'}, verifier, s.bytes.slice(4), utf8.encode(checkpoint.text));
      } catch (e) {
        good = false;
      }
      if (!good) return 'bad';
    }
    return 'ok';
  };

  // An entry of the log: "<sha256> <arrival, UTC to the millisecond> <on-time|late>\n".
  const ENTRY = /^([0-9a-f]{64}) (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (on-time|late)\n$/;
  const readEntry = (text) => {
    const m = ENTRY.exec(typeof text === 'string' ? text : '');
    return m ? {sha256: m[1], receivedAt: m[2], late: m[3] === 'late'} : null;
  };

  // The deadline checkpoint, once signed, holds every on-time entry and
  // nothing after it. What that says of entry `index` (on time unless
  // `late`) against a deadline checkpoint of `deadlineSize` entries, when
  // `included` tells whether its inclusion proof held (null: no proof was
  // given):
  //   'on-time'  in it, on time;
  //   'late-in'  in it, but marked late (late before the checkpoint was signed);
  //   'late'     after it, late;
  //   'no-proof' it should be in it, but no proof came with the answer;
  //   'missing'  marked on time, yet after it: the log contradicts itself;
  //   'bad-proof' its proof does not hold.
  const judgeDeadline = (index, late, deadlineSize, included) => {
    if (index < deadlineSize) {
      if (included === null) return 'no-proof';
      if (!included) return 'bad-proof';
      return late ? 'late-in' : 'on-time';
    }
    return late ? 'late' : 'missing';
  };

  return {fromBase64, toHex, sha256, leafHash, nodeHash, rootFromProof, checkInclusion,
          checkConsistency, readKey, readCheckpoint, checkSignature, readEntry, judgeDeadline, same};
})();

if (typeof module === 'object' && module.exports) module.exports = LogChecks;
