// The lookup page's checks (collector/pages/web/log_checks.js, the very
// file the page embeds) against known answers made by Go's sumdb/tlog and
// sumdb/note (vectors.json, written by makevectors/main.go), and against
// those answers tampered with. Run by `node --test` from CTest.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');

// Node 18 has WebCrypto in node:crypto but not yet as the global the page uses.
if (!globalThis.crypto) globalThis.crypto = require('node:crypto').webcrypto;

const checks = require(path.join(__dirname, '../../../pages/web/log_checks.js'));
const vectors = JSON.parse(fs.readFileSync(path.join(__dirname, 'vectors.json'), 'utf8'));

const bytes = (text) => checks.fromBase64(text);
const proofOf = (list) => list.map(bytes);
const flipped = (hash, bit = 0) => {
  const out = Uint8Array.from(hash);
  out[bit >> 3] ^= 1 << (bit & 7);
  return out;
};
const root = (size) => bytes(vectors.roots[size - 1]);
const b64 = (data) => Buffer.from(data).toString('base64');

test('leaf hashes are those of tlog.RecordHash', async () => {
  for (const [i, entry] of vectors.entries.entries())
    assert.equal(b64(await checks.leafHash(entry)), vectors.leafHashes[i], entry);
});

test('every inclusion proof made by tlog.ProveRecord holds, and none tampered with', async () => {
  for (const c of vectors.inclusion) {
    const what = `entry ${c.index} of ${c.size}`;
    const leaf = bytes(vectors.leafHashes[c.index]);
    const proof = proofOf(c.proof);
    assert.equal(await checks.checkInclusion(c.index, c.size, leaf, proof, root(c.size)), true, what);
    assert.equal(b64(await checks.rootFromProof(c.index, c.size, leaf, proof)), vectors.roots[c.size - 1]);
    // Another entry, root, size or index; a hash changed, dropped or added.
    const other = bytes(vectors.leafHashes[(c.index + 1) % vectors.entries.length]);
    const cases = [
      ['another entry', c.index, c.size, other, proof, root(c.size)],
      ['another root', c.index, c.size, leaf, proof, flipped(root(c.size), 255)],
      ['an index past the tree', c.size, c.size, leaf, proof, root(c.size)],
      ['a negative index', -1, c.size, leaf, proof, root(c.size)],
      ['an index not an integer', c.index + 0.5, c.size, leaf, proof, root(c.size)],
      ['one hash more', c.index, c.size, leaf, [...proof, leaf], root(c.size)],
      ['a hash of 31 bytes', c.index, c.size, leaf, proof.length ? [proof[0].slice(1), ...proof.slice(1)] : [leaf.slice(1)], root(c.size)],
    ];
    if (c.index > 0) cases.push(['the index before', c.index - 1, c.size, leaf, proof, root(c.size)]);
    for (let i = 0; i < proof.length; ++i) {
      cases.push([`hash ${i} changed`, c.index, c.size, leaf,
                  proof.map((p, j) => (i === j ? flipped(p, 7 + i) : p)), root(c.size)]);
      cases.push([`hash ${i} dropped`, c.index, c.size, leaf, proof.filter((_, j) => j !== i), root(c.size)]);
    }
    for (const [name, index, size, l, p, r] of cases)
      assert.equal(await checks.checkInclusion(index, size, l, p, r), false, `${what}: ${name}`);
  }
});

test('every consistency proof made by tlog.ProveTree holds, and none tampered with', async () => {
  for (const c of vectors.consistency) {
    const what = `${c.old} -> ${c.new}`;
    const proof = proofOf(c.proof);
    assert.equal(await checks.checkConsistency(c.old, c.new, root(c.old), root(c.new), proof), true, what);
    const cases = [
      ['another old root', c.old, c.new, flipped(root(c.old), 3), root(c.new), proof],
      ['another new root', c.old, c.new, root(c.old), flipped(root(c.new), 200), proof],
      ['one hash more', c.old, c.new, root(c.old), root(c.new), [...proof, root(c.old)]],
    ];
    if (c.old < c.new) cases.push(['the sizes swapped', c.new, c.old, root(c.new), root(c.old), proof]);
    if (c.old > 1) cases.push(['an old tree one smaller', c.old - 1, c.new, root(c.old - 1), root(c.new), proof]);
    for (let i = 0; i < proof.length; ++i) {
      cases.push([`hash ${i} changed`, c.old, c.new, root(c.old), root(c.new),
                  proof.map((p, j) => (i === j ? flipped(p, 100 + i) : p))]);
      cases.push([`hash ${i} dropped`, c.old, c.new, root(c.old), root(c.new), proof.filter((_, j) => j !== i)]);
    }
    for (const [name, oldSize, newSize, oldRoot, newRoot, p] of cases)
      assert.equal(await checks.checkConsistency(oldSize, newSize, oldRoot, newRoot, p), false, `${what}: ${name}`);
  }
  // The empty tree is the start of every tree, with an empty proof.
  assert.equal(await checks.checkConsistency(0, 5, new Uint8Array(32), root(5), []), true);
  assert.equal(await checks.checkConsistency(0, 5, new Uint8Array(32), root(5), [root(1)]), false);
});

test('verifier keys made by note.GenerateKey are read, with their key ID', async () => {
  for (const text of [vectors.verifierKey, vectors.otherKey, vectors.sameNameKey]) {
    const key = await checks.readKey('  ' + text + '\n');
    const [name, id] = text.split('+');
    assert.equal(key.text, text);
    assert.equal(key.name, name);
    assert.equal(checks.toHex(key.hash), id);
    assert.equal(key.publicKey.length, 32);
  }
  const [name, id, data] = [vectors.verifierKey.slice(0, vectors.verifierKey.indexOf('+')),
                            ...vectors.verifierKey.slice(vectors.verifierKey.indexOf('+') + 1).split(/\+(.*)/s)];
  const raw = bytes(data);
  const otherAlgorithm = Uint8Array.from(raw); otherAlgorithm[0] = 2;
  const otherKeyBytes = Uint8Array.from(raw); otherKeyBytes[5] ^= 1;
  const wrongId = (parseInt(id, 16) ^ 1).toString(16).padStart(8, '0');
  const bad = {
    'another key ID': `${name}+${wrongId}+${data}`,
    'the key ID in capitals': `${name}+${id.toUpperCase()}+${data}`,
    'another name': `x${name}+${id}+${data}`,
    'another key': `${name}+${id}+${b64(otherKeyBytes)}`,
    'another algorithm': `${name}+${id}+${b64(otherAlgorithm)}`,
    'a key of 31 bytes': `${name}+${id}+${b64(raw.slice(0, 32))}`,
    'key data not base64': `${name}+${id}+${data.slice(0, -2)}!!`,
    'a name with a blank': `a b+${id}+${data}`,
    'no key data': `${name}+${id}`,
    'nothing': '',
  };
  for (const [what, text] of Object.entries(bad))
    await assert.rejects(checks.readKey(text), Error, what);
});

test('checkpoints signed by note.Sign are read and their signatures checked', async () => {
  const key = await checks.readKey(vectors.verifierKey);
  const other = await checks.readKey(vectors.otherKey);
  const sameName = await checks.readKey(vectors.sameNameKey);
  for (const c of vectors.checkpoints) {
    const cp = checks.readCheckpoint(c.note);
    assert.equal(cp.origin, key.name);
    assert.equal(cp.size, c.size);
    assert.equal(b64(cp.root), vectors.roots[c.size - 1]);
    assert.equal(cp.text, `${key.name}\n${c.size}\n${vectors.roots[c.size - 1]}\n`);
    assert.equal(await checks.checkSignature(cp, key), 'ok', `size ${c.size}`);
    // Not signed by another key, even one of the same name.
    assert.equal(await checks.checkSignature(cp, other), 'bad');
    assert.equal(await checks.checkSignature(cp, sameName), 'bad');
    // The signed text or the signature changed.
    const [text, signature] = c.note.split('\n\n');
    const line = /^(\u2014 \S+ )(\S+)\n$/.exec(signature);
    const sig = bytes(line[2]);
    const tamperedSizes = text.replace(`\n${c.size}\n`, `\n${c.size + 1}\n`);
    const notes = {
      'another size': `${tamperedSizes}\n\n${signature}`,
      'a bit of the signature': `${text}\n\n${line[1]}${b64(flipped(sig, 40))}\n`,
      'the signature cut short': `${text}\n\n${line[1]}${b64(sig.slice(0, 67))}\n`,
      'another key ID on the line': `${text}\n\n${line[1]}${b64(flipped(sig, 0))}\n`,
    };
    for (const [what, note] of Object.entries(notes))
      assert.equal(await checks.checkSignature(checks.readCheckpoint(note), key), 'bad', what);
  }
  // Two signatures: each key finds its own.
  const cosigned = checks.readCheckpoint(vectors.cosigned);
  assert.equal(cosigned.signatures.length, 2);
  assert.equal(await checks.checkSignature(cosigned, key), 'ok');
  assert.equal(await checks.checkSignature(cosigned, other), 'ok');
});

test('notes that are no checkpoints are refused', () => {
  const note = vectors.checkpoints[1].note;
  const [text, signature] = note.split('\n\n');
  const bad = {
    'no signature block': text + '\n',
    'no final line break': note.slice(0, -1),
    'a signature line without the dash': `${text}\n\n${signature.replace('\u2014 ', '- ')}`,
    'a signature not in base64': `${text}\n\n${signature.replace(/ (\S+)\n$/, ' a*b\n')}`,
    'a size with a leading zero': note.replace('\n7\n', '\n07\n'),
    'a negative size': note.replace('\n7\n', '\n-7\n'),
    'a root of 31 bytes': note.replace(vectors.roots[6], b64(root(7).slice(1))),
    'no origin': note.replace(/^[^\n]*/, ''),
    'not a string': 7,
  };
  for (const [what, n] of Object.entries(bad)) assert.throws(() => checks.readCheckpoint(n), Error, what);
});

test('entries are read as the log writes them', () => {
  for (const entry of vectors.entries) {
    const e = checks.readEntry(entry);
    assert.deepEqual(e, {sha256: entry.slice(0, 64), receivedAt: entry.slice(65, 89),
                         late: entry.endsWith(' late\n')});
  }
  const entry = vectors.entries[0];
  for (const bad of [entry.trim(), entry.toUpperCase(), entry.replace('on-time', 'ontime'),
                     entry.replace('.000Z', 'Z'), ' ' + entry, entry + '\n', null])
    assert.equal(checks.readEntry(bad), null, JSON.stringify(bad));
});

test('the deadline rules', () => {
  // index, late, deadline tree size, inclusion proof held (null: none given)
  const cases = [
    [3, false, 10, true, 'on-time'],
    [3, true, 10, true, 'late-in'],
    [3, false, 10, false, 'bad-proof'],
    [3, false, 10, null, 'no-proof'],
    [9, false, 10, null, 'no-proof'],
    [10, true, 10, null, 'late'],
    [10, false, 10, null, 'missing'],
    [0, false, 0, null, 'missing'],
    [0, true, 0, null, 'late'],
  ];
  for (const [index, late, size, included, expected] of cases)
    assert.equal(checks.judgeDeadline(index, late, size, included), expected, JSON.stringify([index, late, size, included]));
});
