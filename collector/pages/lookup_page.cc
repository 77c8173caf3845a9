/*
 * Builds the HTML page on which a contestant checks whether a checksum reached the server, and the
 * HTTP reply around it. A request target comes in, its sha256 parameter is decoded, trimmed and
 * validated, and only a well-formed checksum goes on to the lookup callback, whose JSON is turned
 * into a list of facts. The page works without JavaScript; with it, the embedded script fetches
 * the answer again and checks the log's proofs in the browser. Script and style are constants
 * shared by the page and its Content-Security-Policy, which admits them by hash, so both must come
 * from the same bytes.
 */
#include "pages/lookup_page.h"

#include <nettle/sha2.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "tlog/note.h"  // base64Encode
#include "pages/status_page.h"  // escapeHtml
#include "text.h"

namespace kelvra::collector {

namespace {

// The page's texts that both the server's answer and the script show: the
// script takes them from <template> elements of the page, so each is
// written once, here.
constexpr std::string_view malformedHtml =
    "<p class=\"line error\">To nie jest suma kontrolna SHA-256: potrzeba dokładnie 64 cyfr "
    "szesnastkowych (0–9, a–f).</p>";

// Goes into the page as markup, without escaping, both as the result of a 404 and inside the
// template tpl-unknown, so it must stay fixed text with no request data in it.
constexpr std::string_view unknownHtml =
    "<p class=\"missing\">Tej sumy kontrolnej nie ma w dzienniku serwera.</p>"
    "<p>Sprawdź, czy to ten plik i ta wersja, które wysłał program kelvra-checksum; "
    "suma dotarła przed chwilą? Wpis pojawia się w dzienniku po kilku sekundach.</p>"
    "<p>Jeśli program nie pokazał odpowiedzi „Przyjęto”, uruchom go jeszcze raz na tym samym "
    "pliku i wyślij go. Ponowne wysłanie jest bezpieczne: serwer zawsze zachowuje pierwsze "
    "nadejście danej sumy, a powtórka dostaje ten sam kod potwierdzenia. Po terminie nowa "
    "suma zostanie zapisana jako spóźniona.</p>";

// Ends in a space and in the middle of a sentence: factsHtml appends the command and the checksum
// right behind it and closes the paragraph.
constexpr std::string_view proofNeedsScript =
    "To są dane zapisane przez serwer. Dowód, że ten wpis jest w dzienniku podpisanym przez "
    "organizatorów, sprawdza ta strona z włączonym JavaScriptem albo polecenie ";

// The trailing space separates the command from the checksum appended to it. The script's AUDIT
// constant and the noscript note in renderPage spell the same command out again, so a change here
// has to be made there too.
constexpr std::string_view auditCommand = "kelvra-collector audit --prove ";

// A longer value of the field is not repeated back in full.
constexpr std::size_t echoLimit = 128;

// The names ok, late, warn, bad and info are the states the script gives its checks and its
// verdict, used directly as class names; renaming one here loses its colour. The policy admits
// this block by its hash alone, so a style attribute in the markup would have no effect. The text
// must not contain a closing style tag, nor a parenthesis followed by a double quote, which would
// end the raw string.
constexpr std::string_view style = R"(
body{font-family:sans-serif;margin:0;color:#222;background:#fafafa;line-height:1.45}
main{max-width:52em;margin:0 auto;padding:1.2em 1.5em 2em}
h1{font-size:1.45em;margin:.2em 0 .5em}
h2{font-size:1.08em;margin:1.2em 0 .5em}
section>h2:first-child{margin-top:.1em}
section,form{background:#fff;border:1px solid #ddd;border-radius:6px;padding:.8em 1.2em;margin:1em 0}
label{display:block;font-weight:bold;margin-bottom:.35em}
.row{display:flex;gap:.5em;flex-wrap:wrap}
input[type=text],input:not([type]){flex:1;min-width:18em;font-family:monospace;font-size:1em;padding:.35em}
#key{width:100%;box-sizing:border-box;font-family:monospace;font-size:.9em;padding:.3em}
button{font-size:1em;padding:.35em 1.2em}
.note{color:#555;font-size:.93em;margin:.5em 0 0}
code{font-family:monospace;word-break:break-all}
dl.facts{display:grid;grid-template-columns:max-content 1fr;gap:.3em 1em;margin:.6em 0}
dt{color:#555}
dd{margin:0;font-weight:bold;word-break:break-word}
dd .local{display:block;font-weight:normal;color:#444}
#verdict{font-size:1.2em;font-weight:bold;padding:.5em .8em;border-radius:4px;margin:.2em 0 .6em}
#verdict.ok{color:#fff;background:#176f2c}
#verdict.late{color:#fff;background:#b35900}
#verdict.warn{color:#222;background:#f4d03f}
#verdict.bad{color:#fff;background:#c0392b}
ul.checks{list-style:none;padding:0;margin:.4em 0}
ul.checks li{padding:.3em .5em;border-left:5px solid #bbb;margin:.3em 0;background:#f6f6f6}
ul.checks li.ok{border-color:#176f2c}
ul.checks li.ok b{color:#176f2c}
ul.checks li.late{border-color:#b35900}
ul.checks li.warn{border-color:#d4ac0d}
ul.checks li.bad{border-color:#c0392b;background:#fdecea;color:#c0392b;font-weight:bold}
ul.checks li.info{border-color:#888}
.missing{font-size:1.15em;font-weight:bold;color:#8a4b00}
.error{color:#c0392b;font-weight:bold}
.busy{color:#555}
)";

// A submitted checksum or a picked file's hash goes through check, which fetches log/lookup and
// hands the answer to verify. One bad check makes the verdict a failure, ahead of late and of
// warn. Each run takes a new number from latest, and a run that is no longer the newest drops its
// result, so a slow answer can't overwrite a later one. In rootFromProof, index 2 of 3 leaves
// starts with fn and sn at 2; the single proof hash joins on the left and both counters reach 0,
// which accepts the root.
constexpr std::string_view script = R"(
(() => {
  'use strict';
  const form = document.getElementById('form');
  const field = document.getElementById('sha256');
  const picker = document.getElementById('file');
  const keyField = document.getElementById('key');
  const result = document.getElementById('result');
  const subtle = window.crypto && window.crypto.subtle;
  // Without WebCrypto (a page not served over HTTPS) nothing can be checked
  // here: the form goes to the server as it does without JavaScript.
  if (!subtle || !window.fetch) return;
  document.getElementById('pick').hidden = false;
  document.getElementById('key-pick').hidden = false;

  const AUDIT = 'kelvra-collector audit --prove ';
  const ENTRY = /^([0-9a-f]{64}) (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (on-time|late)\n$/;
  const utf8 = new TextEncoder();
  let latest = 0;

  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const template = (id) => document.getElementById(id).content.cloneNode(true);
  const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  const toHex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  const join = (...parts) => {
    const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) { out.set(p, at); at += p.length; }
    return out;
  };
  const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
  const sha256 = async (data) => new Uint8Array(await subtle.digest('SHA-256', data));
  const leafHash = (entry) => sha256(join(new Uint8Array([0]), utf8.encode(entry)));
  const nodeHash = (left, right) => sha256(join(new Uint8Array([1]), left, right));

  // RFC 9162 2.1.3.2: the root that `proof` gives for `leaf` at `index` in
  // a tree of `size` leaves, or null when the proof cannot be one for them.
  const rootFromProof = async (index, size, leaf, proof) => {
    if (!Number.isSafeInteger(index) || !Number.isSafeInteger(size) || index < 0 ||
        index >= size) return null;
    let fn = index, sn = size - 1, r = leaf;
    for (const p of proof) {
      if (sn === 0 || p.length !== 32) return null;
      if (fn % 2 === 1 || fn === sn) {
        r = await nodeHash(p, r);
        while (fn % 2 === 0 && fn !== 0) { fn = Math.floor(fn / 2); sn = Math.floor(sn / 2); }
      } else {
        r = await nodeHash(r, p);
      }
      fn = Math.floor(fn / 2);
      sn = Math.floor(sn / 2);
    }
    return sn === 0 ? r : null;
  };

  // A verifier key: <name>+<8 hex digits>+<base64(0x01 || 32-byte Ed25519 key)>,
  // the digits being the first 4 bytes of SHA-256(name || "\n" || 0x01 || key).
  const readKey = async (text) => {
    // The key data is base64, which may hold '+' itself; the name cannot.
    const line = text.trim(), first = line.indexOf('+'), second = line.indexOf('+', first + 1);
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
      return {name: m[1], bytes: fromBase64(m[2])};
    });
    const lines = text.split('\n');
    if (lines.length < 4 || !/^(0|[1-9][0-9]*)$/.test(lines[1])) throw new Error('punkt kontrolny w złej postaci');
    const root = fromBase64(lines[2]);
    if (root.length !== 32) throw new Error('korzeń drzewa nie ma 32 bajtów');
    return {text, signatures, origin: lines[0], size: Number(lines[1]), root};
  };

  // 'ok', 'bad', or 'unsupported' when this browser's WebCrypto has no Ed25519.
  const checkSignature = async (checkpoint, key) => {
    const ours = checkpoint.signatures.filter((s) => s.name === key.name && s.bytes.length >= 4 &&
                                                    same(s.bytes.slice(0, 4), key.hash));
    if (ours.length === 0) return 'bad';
    let verifier;
    try {
      verifier = await subtle.importKey('raw', key.publicKey, {name: 'Ed25519'}, false, ['verify']);
    } catch (e) {
      return e && e.name === 'DataError' ? 'bad' : 'unsupported';
    }
    for (const s of ours) {
      let good = false;
      try {
        good = s.bytes.length === 68 &&
               await subtle.verify({name: 'Ed25519'}, verifier, s.bytes.slice(4), utf8.encode(checkpoint.text));
      } catch (e) {
        good = false;
      }
      if (!good) return 'bad';
    }
    return 'ok';
  };

  // Times in UTC and in Poland's time; arrivals to the millisecond as the
  // log has them, the deadline to the second.
  const warsaw = (millis) => {
    try {
      return new Intl.DateTimeFormat('pl-PL', {
        timeZone: 'Europe/Warsaw', year: 'numeric', month: '2-digit', day: '2-digit',
        hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
        timeZoneName: 'short', ...(millis ? {fractionalSecondDigits: 3} : {})});
    } catch (e) {
      return null;
    }
  };
  const inPoland = {true: warsaw(true), false: warsaw(false)};
  const timeNodes = (date, millis) => {
    const utc = date.toISOString().replace('T', ' ').replace('Z', ' UTC');
    const nodes = [millis ? utc : utc.replace(/\.\d{3} /, ' ')];
    if (inPoland[millis]) nodes.push(el('span', 'local', 'czas polski: ' + inPoland[millis].format(date)));
    return nodes;
  };

  const signatureCheck = (sig, what, key, sha) => sig === 'ok'
    ? ['ok', 'poprawny, kluczem ' + key.name]
    : sig === 'bad'
      ? ['bad', 'NIEPOPRAWNY albo brak podpisu kluczem ' + key.name]
      : ['warn', 'ta przeglądarka nie umie sprawdzić podpisu Ed25519; sprawdź ' + what +
                 ' poleceniem: ' + AUDIT + sha];

  // The checks of one checkpoint that the answer gives with a proof; true
  // when the entry's inclusion proof holds against its root.
  const checkCheckpoint = async (id, what, given, index, leaf, key, sha, add) => {
    let checkpoint, proof;
    try {
      checkpoint = readCheckpoint(given && given.note);
      proof = given.proof.map(fromBase64);
    } catch (e) {
      add(id + '-proof', 'bad', 'Dowód włączenia do ' + what, 'NIEPOPRAWNY: ' + e.message);
      return false;
    }
    let problem = null;
    if (checkpoint.size !== given.size) problem = 'rozmiar drzewa nie zgadza się z punktem kontrolnym';
    else if (key && checkpoint.origin !== key.name) problem = 'punkt kontrolny jest z innego dziennika: ' + checkpoint.origin;
    else if (!leaf) problem = 'brak poprawnego wpisu';
    let included = false;
    if (!problem) {
      const root = await rootFromProof(index, checkpoint.size, leaf, proof);
      included = root !== null && same(root, checkpoint.root);
      if (!included) problem = 'z dowodu wychodzi inny korzeń drzewa niż w punkcie kontrolnym';
    }
    add(id + '-proof', included ? 'ok' : 'bad',
        'Dowód włączenia do ' + what + ' (wpisów: ' + checkpoint.size + ')',
        included ? 'poprawny: wpis nr ' + index + ' jest w drzewie tego punktu' : 'NIEPOPRAWNY: ' + problem);
    if (key) {
      const [state, text] = signatureCheck(await checkSignature(checkpoint, key), 'go', key, sha);
      add(id + '-signature', state, 'Podpis ' + what, text);
    }
    return included;
  };

  // Once signed, the deadline checkpoint holds every on-time entry; the
  // answer gives a proof for it only when it holds this one.
  const checkAfterDeadline = async (index, late, key, sha, add) => {
    let response = null;
    try { response = await fetch('log/deadline', {cache: 'no-store'}); } catch (e) { response = null; }
    if (response && response.status === 404) {
      add('deadline', 'info', 'Punkt kontrolny terminu',
          'jeszcze nie istnieje: serwer podpisze go po terminie, a wtedy ta strona sprawdzi też, że wpis jest w nim');
      return;
    }
    let checkpoint;
    try {
      if (!response || !response.ok) throw new Error('nie udało się go pobrać (spróbuj ponownie za chwilę)');
      checkpoint = readCheckpoint(await response.text());
    } catch (e) {
      add('deadline', 'warn', 'Punkt kontrolny terminu', e.message);
      return;
    }
    if (key) {
      const [state, text] = signatureCheck(await checkSignature(checkpoint, key), 'go', key, sha);
      add('deadline-signature', state, 'Podpis punktu kontrolnego terminu', text);
    }
    if (index < checkpoint.size) {
      add('deadline-verdict', 'warn', 'Wpis a punkt kontrolny terminu',
          'serwer nie podał dowodu włączenia do niego; spróbuj ponownie za chwilę');
    } else if (late) {
      add('deadline-verdict', 'late', 'Wpis a punkt kontrolny terminu',
          'wpis nr ' + index + ' jest po nim (wpisów w nim: ' + checkpoint.size + '): dotarł po terminie');
    } else {
      add('deadline-verdict', 'bad', 'Wpis a punkt kontrolny terminu',
          'NIEZGODNOŚĆ: wpis oznaczony jako w terminie, a punkt kontrolny terminu (wpisów: ' +
          checkpoint.size + ') go nie zawiera');
    }
  };

  const verify = async (sha, answer, fileName) => {
    const checks = [];
    const add = (id, state, label, text) => checks.push({id, state, label, text});

    let key = null;
    try {
      key = await readKey(keyField.value);
      add('key', 'ok', 'Klucz weryfikacyjny', key.text);
      if (answer.verifierKey !== key.text)
        add('key-server', 'bad', 'Klucz podany przez serwer',
            'inny niż ten, którym sprawdza ta strona: ' + answer.verifierKey);
    } catch (e) {
      add('key', 'bad', 'Klucz weryfikacyjny', 'niepoprawny: ' + e.message);
    }

    const m = ENTRY.exec(typeof answer.entry === 'string' ? answer.entry : '');
    const entryOk = !!m && m[1] === sha && answer.sha256 === sha && answer.receivedAt === m[2] &&
                    answer.late === (m[3] === 'late');
    add('entry', entryOk ? 'ok' : 'bad', 'Wpis w dzienniku', entryOk
        ? 'nr ' + answer.index + ': ' + answer.entry.trim()
        : 'NIEZGODNY z odpowiedzią serwera: ' + String(answer.entry).trim());
    const leaf = entryOk ? await leafHash(answer.entry) : null;
    const late = m ? m[3] === 'late' : !!answer.late;

    await checkCheckpoint('latest', 'ostatniego punktu kontrolnego', answer.checkpoint, answer.index,
                          leaf, key, sha, add);
    if (answer.deadlineCheckpoint) {
      const inside = await checkCheckpoint('deadline', 'punktu kontrolnego terminu',
                                           answer.deadlineCheckpoint, answer.index, leaf, key, sha, add);
      if (inside) {
        add('deadline-verdict', late ? 'late' : 'ok', 'Wpis w punkcie kontrolnym terminu', late
            ? 'jest w nim, ale jako spóźniony'
            : 'jest w nim jako w terminie: dotarł przed terminem');
      }
    } else {
      await checkAfterDeadline(answer.index, late, key, sha, add);
    }

    const failed = checks.some((c) => c.state === 'bad');
    const unchecked = checks.some((c) => c.state === 'warn');
    const verdict = el('p', failed ? 'bad' : late ? 'late' : unchecked ? 'warn' : 'ok');
    verdict.id = 'verdict';
    verdict.textContent = failed
      ? 'Sprawdzenie NIE powiodło się: odpowiedź serwera nie zgadza się z dowodem. Nie traktuj jej ' +
        'jako potwierdzenia; zachowaj zrzut ekranu i zgłoś to organizatorom.'
      : (late ? 'Dotarło po terminie. ' : 'Dotarło w terminie. ') +
        (unchecked ? 'Części dowodu ta przeglądarka nie sprawdziła (zob. niżej).'
                   : 'Dowód sprawdzony w tej przeglądarce.');

    const facts = el('dl', 'facts');
    const fact = (id, label, ...content) => {
      const dd = el('dd');
      dd.id = id;
      dd.append(...content);
      facts.append(el('dt', null, label), dd);
    };
    if (fileName !== undefined) fact('f-file', 'Plik', fileName + ' (suma policzona w tej przeglądarce)');
    fact('f-sha256', 'Suma kontrolna', el('code', null, sha));
    const arrived = new Date(m ? m[2] : answer.receivedAt);
    fact('f-received', 'Dotarła', ...(isNaN(arrived) ? ['?'] : timeNodes(arrived, true)));
    fact('f-timely', 'W terminie?', late ? 'po terminie' : 'w terminie');
    const deadline = answer.deadline ? new Date(answer.deadline) : null;
    fact('f-deadline', 'Termin',
         ...(deadline && !isNaN(deadline) ? timeNodes(deadline, false) : ['nie ustalono']));
    fact('f-receipt', 'Kod potwierdzenia',
         typeof answer.receipt === 'string' ? answer.receipt : 'chwilowo niedostępny; spróbuj ponownie za chwilę');
    fact('f-index', 'Numer wpisu w dzienniku', String(answer.index));

    const list = el('ul', 'checks');
    list.id = 'checks';
    for (const c of checks) {
      const item = el('li', c.state);
      item.dataset.check = c.id;
      item.append(el('b', null, c.label + ': '), c.text);
      list.append(item);
    }
    return [verdict, facts, el('h2', null, 'Sprawdzenie w tej przeglądarce'), list];
  };

  const check = async (value, fileName) => {
    const run = ++latest;
    const show = (...nodes) => {
      if (run !== latest) return;
      result.replaceChildren(...nodes);
      result.dataset.state = 'done';
    };
    result.dataset.state = 'busy';
    result.replaceChildren(el('p', 'busy', 'Sprawdzam…'));
    const sha = value.trim().toLowerCase();
    if (!/^[0-9a-f]{64}$/.test(sha)) return show(template('tpl-malformed'));
    let response;
    try {
      response = await fetch('log/lookup/' + sha, {cache: 'no-store'});
    } catch (e) {
      return show(el('p', 'line error', 'Brak połączenia z serwerem; spróbuj ponownie za chwilę.'));
    }
    if (response.status === 404) return show(template('tpl-unknown'));
    if (response.status === 400) return show(template('tpl-malformed'));
    if (response.status === 429)
      return show(el('p', 'line error', 'Za dużo sprawdzeń z Twojego adresu naraz; spróbuj ponownie za minutę.'));
    let answer = null;
    try { if (response.ok) answer = await response.json(); } catch (e) { answer = null; }
    if (!answer)
      return show(el('p', 'line error', 'Serwer nie odpowiedział jak trzeba (kod ' + response.status +
                                        '); spróbuj ponownie za chwilę.'));
    let shown;
    try {
      shown = await verify(sha, answer, fileName);
    } catch (e) {
      shown = [el('p', 'line error', 'Odpowiedzi serwera nie da się sprawdzić: ' + e.message)];
    }
    show(...shown);
  };

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    check(field.value);
  });
  picker.addEventListener('change', async () => {
    const file = picker.files && picker.files[0];
    if (!file) return;
    const run = ++latest;
    result.dataset.state = 'busy';
    result.replaceChildren(el('p', 'busy', 'Liczę sumę kontrolną pliku…'));
    let sum;
    try {
      sum = toHex(await sha256(await file.arrayBuffer()));
    } catch (e) {
      if (run === latest) {
        result.replaceChildren(el('p', 'line error', 'Nie udało się odczytać pliku.'));
        result.dataset.state = 'done';
      }
      return;
    }
    if (run !== latest) return;
    field.value = sum;
    check(sum, file.name);
  });
  // A page served with an answer (the form sent without this script, or a
  // reload) is checked at once.
  if (field.value.trim() !== '') check(field.value);
})();
)";

// Encodes the raw 32 digest bytes, not their hexadecimal text, because that is what a hash source
// in a Content-Security-Policy holds.
std::string sha256Base64(std::string_view text) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  // Nettle takes bytes, so the characters are hashed exactly as stored, including the line break
  // with which the script and style constants begin.
  sha256_update(&ctx, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&ctx, digest.size(), digest.data());
  return tlog::base64Encode(digest);
}

// Returns 0 to 15, or -1 for a character that is no hex digit; callers test the sign before using
// the value. Both letter cases count, 'f' and 'F' each giving 15, which is why a checksum still
// has to be lowercased after it has passed isChecksum.
int hexDigit(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// Percent-decoding of a form's value; a '%' without two hex digits after it
// stays as it is (the value is then no checksum anyway).
std::string formDecode(std::string_view text) {
  std::string out;
  // Decoding never lengthens the text: three characters become one or one stays one, so this
  // single allocation is enough.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // HTML forms send a space as '+', and a literal plus as %2B, so the plus has to be translated
    // before the general case copies it.
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
               hexDigit(text[i + 2]) >= 0) {
      // For "%3A" the digits are 3 and 10, and 3 * 16 + 10 = 58 is the colon. Any byte value can
      // result, including zero and bytes above 127, so the decoded text is not yet fit for use as
      // a checksum or as HTML.
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      // Together with the loop's own step this passes all three characters. What was decoded is
      // not scanned again: "%2541" becomes "%41", not "A".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Accepts exactly 64 hex digits in either case, with no blanks around them, so the caller trims
// first. A value that passes is plain ASCII and needs no further check before it is lowercased and
// looked up.
bool isChecksum(std::string_view text) {
  // The length is tested first, so an overlong value is turned down without a scan, and an empty
  // one can't pass through a loop that never runs.
  if (text.size() != 64) return false;
  for (char c : text) {
    if (hexDigit(c) < 0) return false;
  }
  return true;
}

// Gives the one spelling under which a checksum is looked up and shown; the script lowercases its
// input in the same way before it fetches.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

// "2025-11-20T23:41:07.123Z" as "2025-11-20 23:41:07.123 UTC", or without
// the milliseconds as "2025-11-20 23:41:07 UTC".
std::string utcText(std::string_view iso, bool millis) {
  // The edits below are made on a copy, each only if its character is found. Text in another form
  // is therefore not rejected but passes through mostly unchanged, with " UTC" at its end; callers
  // still escape the result.
  std::string out(iso);
  if (auto t = out.find('T'); t != std::string::npos) out[t] = ' ';
  // The 'Z' has to go even when milliseconds are kept, or the text would end in "Z UTC". For a
  // time without a fraction this is the only step that removes it.
  if (!out.empty() && out.back() == 'Z') out.pop_back();
  // Cuts from the last dot to the end: "2025-11-20 23:41:07.123" loses ".123". A time without a
  // fraction has no dot and is left alone.
  if (auto dot = out.rfind('.'); !millis && dot != std::string::npos) out.erase(dot);
  return out + " UTC";
}

/// The facts of a lookup's JSON, as far as the page shows them.
struct Facts {
  std::string sha256;
  // Counted from 0, as the script's proof check needs it to be below the tree size. It is shown to
  // the reader as it is, without adding one.
  std::uint64_t index = 0;
  // Kept as the text the answer gave; it is never parsed as a date here, only reshaped by utcText.
  std::string receivedAt;
  bool late = false;
  // Empty when the answer has no receipt or one that is not a string. The page then says the code
  // is unavailable for the moment and still shows the other facts.
  std::optional<std::string> receipt;
  // Empty when no deadline is given, which the page shows as not set.
  std::optional<std::string> deadline;
  // The size stated by the answer's latest checkpoint. Nothing on the server side of this page
  // compares it with the index; that is left to the proof check.
  std::uint64_t treeSize = 0;
  // Empty when the answer has no deadline checkpoint object or its size can't be read; the page
  // then leaves the row out.
  std::optional<std::uint64_t> deadlineTreeSize;
};

// A missing member and an unusable one look the same to the caller: both give nullopt. Unusable
// means not a number, negative, too large for 64 bits, or with a fraction, so -1 and 5.5 are
// refused while 5.0 is read as 5.
std::optional<std::uint64_t> unsignedMember(const boost::json::object& obj, std::string_view name) {
  const boost::json::value* v = obj.if_contains(name);
  if (!v) return std::nullopt;
  boost::system::error_code ec;
  // The overload with an error code reports a failed conversion through ec instead of throwing, so
  // a malformed answer ends as nullopt.
  auto n = v->to_number<std::uint64_t>(ec);
  if (ec) return std::nullopt;
  return n;
}

// Gives nullopt for a missing member, for JSON null and for other types. An empty string counts as
// present.
std::optional<std::string> stringMember(const boost::json::object& obj, std::string_view name) {
  const boost::json::value* v = obj.if_contains(name);
  if (!v || !v->is_string()) return std::nullopt;
  // Copies the characters out, because the JSON document they live in is gone once readFacts
  // returns.
  return std::string(v->get_string());
}

// Reads all the required facts or none: the checksum, index, arrival time, lateness and checkpoint
// size must be present and of the right type. The receipt, deadline and deadline checkpoint may be
// missing without spoiling the rest. The caller treats nullopt like a failed lookup.
std::optional<Facts> readFacts(std::string_view json) {
  boost::system::error_code ec;
  // With ec, malformed JSON is reported rather than thrown. Valid JSON that is not an object, such
  // as a bare array, is turned away by the next line before get_object is used.
  boost::json::value doc = boost::json::parse(json, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  // A reference into doc, as are the pointers taken from it below, so doc has to stay alive and
  // unchanged until the end.
  const boost::json::object& obj = doc.get_object();
  Facts f;
  auto sha = stringMember(obj, "sha256");
  auto index = unsignedMember(obj, "index");
  auto received = stringMember(obj, "receivedAt");
  // Lateness decides what a contestant is told, so it must be a real boolean. A missing or
  // otherwise typed member fails the whole answer instead of falling back to the default false,
  // which would read as on time.
  const boost::json::value* late = obj.if_contains("late");
  const boost::json::value* checkpoint = obj.if_contains("checkpoint");
  if (!sha || !index || !received || !late || !late->is_bool() || !checkpoint ||
      !checkpoint->is_object()) {
    return std::nullopt;
  }
  // The checkpoint has just been tested to be an object, which get_object relies on. Its size is
  // required, since the page has a row that is printed without a condition.
  auto size = unsignedMember(checkpoint->get_object(), "size");
  if (!size) return std::nullopt;
  f.sha256 = *sha;
  f.index = *index;
  f.receivedAt = *received;
  f.late = late->get_bool();
  f.receipt = stringMember(obj, "receipt");
  f.deadline = stringMember(obj, "deadline");
  f.treeSize = *size;
  // A missing deadline checkpoint is an ordinary case. According to the script, the answer carries
  // one only when that checkpoint holds this entry, and the row in factsHtml says so.
  if (const boost::json::value* d = obj.if_contains("deadlineCheckpoint"); d && d->is_object()) {
    f.deadlineTreeSize = unsignedMember(d->get_object(), "size");
  }
  return f;
}

// Puts its arguments into the markup as they are. The value is HTML, which lets a caller wrap it
// in a code element, so text from an answer has to be escaped before it is passed in.
std::string fact(std::string_view id, std::string_view label, std::string_view valueHtml) {
  return "<dt>" + std::string(label) + "</dt><dd id=\"" + std::string(id) + "\">" +
         std::string(valueHtml) + "</dd>";
}

// Renders what the server recorded, without claiming that it was proved; the closing note says how
// to check the proof. The script builds a list with the same ids for the shared rows and replaces
// this one when it runs.
std::string factsHtml(const Facts& f) {
  std::string out = "<p id=\"arrived\" class=\"arrived\">Ta suma kontrolna dotarła do serwera.</p>"
                    "<dl class=\"facts\">";
  out += fact("f-sha256", "Suma kontrolna", "<code>" + escapeHtml(f.sha256) + "</code>");
  // The arrival keeps its milliseconds while the deadline below is cut to the second. The script
  // shows the two times with the same precision.
  out += fact("f-received", "Dotarła", escapeHtml(utcText(f.receivedAt, true)));
  out += fact("f-timely", "W terminie?", f.late ? "po terminie" : "w terminie");
  out += fact("f-deadline", "Termin", f.deadline ? escapeHtml(utcText(*f.deadline, false)) : "nie ustalono");
  out += fact("f-receipt", "Kod potwierdzenia",
              f.receipt ? escapeHtml(*f.receipt) : "chwilowo niedostępny; spróbuj ponownie za chwilę");
  out += fact("f-index", "Numer wpisu w dzienniku", std::to_string(f.index));
  out += fact("f-checkpoint", "Ostatni punkt kontrolny",
              "wpisów: " + std::to_string(f.treeSize));
  // Tests whether a size is present, not whether it is above zero.
  if (f.deadlineTreeSize) {
    out += fact("f-deadline-checkpoint", "Punkt kontrolny terminu",
                "zawiera ten wpis (wpisów: " + std::to_string(*f.deadlineTreeSize) + ")");
  }
  out += "</dl><p class=\"note\" id=\"proof-note\">";
  out += proofNeedsScript;
  out += "<code>" + std::string(auditCommand) + escapeHtml(f.sha256) + "</code>.</p>";
  return out;
}

// verifierKey and fieldValue are plain text and are escaped here. resultHtml is inserted
// unchanged, so callers pass fixed markup or the output of factsHtml, which escapes its own
// values.
std::string renderPage(std::string_view verifierKey, std::string_view fieldValue,
                       std::string_view resultHtml) {
  // Escaped once and used twice below, as the text of a code element and inside a quoted
  // attribute.
  const std::string key = escapeHtml(verifierKey);
  std::string page;
  // Room for the two large constants plus 8192 bytes of markup and result, so that the appends
  // seldom reallocate. A longer page still works; the string just grows.
  page.reserve(style.size() + script.size() + 8192);
  page += "<!DOCTYPE html>\n<html lang=\"pl\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
          "<meta name=\"referrer\" content=\"no-referrer\">\n"
          "<title>Sprawdź swoje zgłoszenie</title>\n<style>";
  page += style;
  // The file picker starts hidden, and so does the key field further down, because they do nothing
  // without the script, which reveals them once it has found WebCrypto and fetch. The form has a
  // real action and field name, so it can also be sent to the server without the script.
  page += "</style>\n</head>\n<body>\n<main>\n"
          "<h1>Sprawdź, czy Twoje rozwiązanie dotarło</h1>\n"
          "<p>Wybierz plik z rozwiązaniem albo wklej jego sumę kontrolną SHA-256 (64 znaki, które "
          "pokazał program kelvra-checksum). Zobaczysz, czy i kiedy suma dotarła do serwera, czy w "
          "terminie, kod potwierdzenia i numer wpisu w publicznym dzienniku, a strona sama sprawdzi "
          "dowód, że ten wpis jest w dzienniku podpisanym przez organizatorów.</p>\n"
          "<section id=\"pick\" hidden>\n<label for=\"file\">Plik z rozwiązaniem</label>\n"
          "<input type=\"file\" id=\"file\">\n"
          "<p class=\"note\" id=\"file-note\">Plik nie opuszcza Twojego komputera: jego sumę "
          "SHA-256 liczy ta przeglądarka, a do serwera trafia tylko ta suma.</p>\n</section>\n"
          "<form id=\"form\" method=\"get\" action=\"sprawdz\">\n"
          "<label for=\"sha256\">Suma kontrolna SHA-256</label>\n<div class=\"row\">"
          "<input id=\"sha256\" name=\"sha256\" value=\"";
  // The script reads this value when the page loads and starts a check at once if it is not blank.
  page += escapeHtml(fieldValue);
  page += "\" maxlength=\"200\" autocomplete=\"off\" autocapitalize=\"off\" spellcheck=\"false\" "
          "placeholder=\"64 cyfry szesnastkowe\">"
          "<button type=\"submit\">Sprawdź</button></div>\n</form>\n"
          "<noscript><p class=\"note\">JavaScript jest wyłączony: wklej sumę kontrolną, a serwer "
          "pokaże, co zapisał (sumę pliku policzy np. polecenie <code>sha256sum plik</code>). "
          "Dowód, że wpis jest w podpisanym dzienniku, sprawdza ta strona z włączonym "
          "JavaScriptem albo polecenie <code>kelvra-collector audit --prove &lt;suma&gt;</code>."
          "</p></noscript>\n<section id=\"result\" aria-live=\"polite\">";
  // Empty on the bare page. The script replaces the contents of this section by its id, so the
  // result has to stay inside it.
  page += resultHtml;
  page += "</section>\n<section id=\"about-key\">\n<h2>Klucz weryfikacyjny dziennika</h2>\n"
          "<p>Podpisy punktów kontrolnych sprawdzane są kluczem z konfiguracji tego serwera:</p>\n"
          "<p><code id=\"server-key\">";
  // This copy is for comparing with the announced key. The one in the input below can be edited,
  // and it is the edited value the script verifies with.
  page += key;
  page += "</code></p>\n<p>Liczy się klucz, który organizatorzy opublikowali w ogłoszeniu "
          "etapu: porównaj go z tym powyżej.</p>\n<div id=\"key-pick\" hidden>\n"
          "<label for=\"key\">Klucz, którym sprawdzać (jeśli różni się od ogłoszonego, wklej tu "
          "klucz z ogłoszenia)</label>\n<input id=\"key\" value=\"";
  page += key;
  // A browser doesn't display the contents of a template; the script clones them by these ids when
  // a lookup gives 404 or the input is malformed.
  page += "\" autocomplete=\"off\" spellcheck=\"false\">\n</div>\n</section>\n"
          "<template id=\"tpl-unknown\">";
  page += unknownHtml;
  page += "</template>\n<template id=\"tpl-malformed\">";
  page += malformedHtml;
  page += "</template>\n</main>\n<script>";
  // Nothing may be put between the script tags and this text, not even a space or line break: the
  // browser hashes the element's whole content and refuses to run it if the hash differs from the
  // one in the policy. The same holds for the style element above.
  page += script;
  page += "</script>\n</body>\n</html>\n";
  return page;
}

// Every page this code sends goes through here, so error pages carry the same headers as answers.
// The flag stored is true for a reply to a submitted value and false for the bare form.
Reply pageReply(unsigned status, std::string body, bool stored) {
  Reply r;
  r.status = status;
  r.text = std::move(body);
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  r.headers.emplace_back("Content-Security-Policy", lookupPagePolicy());
  // An answer is the log's state of the moment; the bare page names the
  // key, which changes with the server's configuration.
  r.headers.emplace_back("Cache-Control", stored ? "no-store" : "no-cache");
  // Keeps the browser from guessing another content type from the body.
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // The page's address can hold the checksum in its query, and this keeps that address out of
  // requests made from the page.
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  return r;
}

}  // namespace

// This and the next function return views of string constants, valid for the whole run. They are
// the exact bytes that are embedded and hashed.
std::string_view lookupPageScript() { return script; }
std::string_view lookupPageStyle() { return style; }

// The single quotes are part of the policy's syntax; without them a browser would not take the
// text as a hash.
std::string cspHashSource(std::string_view text) { return "'sha256-" + sha256Base64(text) + "'"; }

// Starts from nothing allowed and opens what the page uses: its own script and style by hash,
// fetches to its own origin for log/lookup and log/deadline, and the form's submission there. A
// new resource, such as an image or a second script, stays blocked until it is added here.
const std::string& lookupPagePolicy() {
  // Built on the first call and reused, since the constants can't change while the program runs;
  // initialization of a local static is thread-safe. Because the hashes are computed, an edited
  // script or style needs no change here.
  static const std::string policy =
      "default-src 'none'; script-src " + cspHashSource(script) + "; style-src " +
      cspHashSource(style) +
      "; connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
  return policy;
}

// Returns the first parameter with this name: "sha256=a&sha256=b" gives "a". A name without '=' or
// with nothing after it gives an empty string, while an absent name gives nullopt.
std::optional<std::string> queryParameter(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    // Pairs are split before they are decoded, so an encoded %26 or %3D inside a value is not
    // taken for a separator. Without a further '&', amp is npos and the pair is all that remains.
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    // The name is decoded too, so an encoded spelling of it matches. If there is no '=', eq is
    // npos and the whole pair is the name.
    if (formDecode(pair.substr(0, eq)) == name) {
      // The npos case needs its own branch: npos + 1 wraps to 0, and the name would be returned as
      // its own value.
      return eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    // Removes the pair and its '&', so each round shortens the query. A trailing '&' leaves it
    // empty and ends the loop.
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Turns a request target into a finished page: 200 for the bare form or a found checksum, 400 for
// a malformed one, 404 for an unknown one and 503 when the lookup gives no usable answer. lookUp
// is called at most once, and only with 64 lowercase hex digits.
Reply lookupPageReply(std::string_view target, std::string_view verifierKey, const LookUp& lookUp) {
  // Declared out here because value below can refer to its characters until the end of the
  // function.
  std::optional<std::string> asked;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    asked = queryParameter(target.substr(q + 1), "sha256");
  }
  // Pasted checksums often bring blanks or a line break along. Trimming comes after decoding, when
  // '+' and %0A have become the characters to be removed.
  std::string_view value = asked ? trimBlanks(*asked, " \t\r\n") : std::string_view();
  // No query, no such parameter, an empty value and one of blanks alone all show the empty form
  // with status 200, not an error, and don't reach the lookup.
  if (value.empty()) return pageReply(200, renderPage(verifierKey, "", ""), false);
  // Used for the malformed case alone. A valid checksum has 64 characters, so this limit would not
  // shorten it.
  const std::string echo(value.substr(0, echoLimit));
  if (!isChecksum(value)) {
    return pageReply(400, renderPage(verifierKey, echo, malformedHtml), true);
  }
  // From here on this spelling is used for the lookup and in the form field, so an uppercase input
  // comes back in lowercase.
  const std::string sha256 = lower(value);
  LookupAnswer answer = lookUp(sha256);
  // An unknown checksum is an answer, not a failure, so it has its own text and is separated
  // before the JSON is looked at.
  if (answer.status == 404) return pageReply(404, renderPage(verifierKey, sha256, unknownHtml), true);
  std::optional<Facts> facts;
  if (answer.status == 200) facts = readFacts(answer.json);
  // Reached without facts in two ways: a status other than 200 and 404, or a 200 whose JSON
  // readFacts refused. Both tell the visitor to try again later, so a broken answer is never shown
  // as an unknown checksum.
  if (!facts) {
    Reply r = pageReply(503,
                        renderPage(verifierKey, sha256,
                                   "<p class=\"line error\">Serwer nie może teraz sprawdzić tej "
                                   "sumy; spróbuj ponownie za chwilę.</p>"),
                        true);
    // Gives clients the waiting time in seconds; the other replies don't carry this header.
    r.headers.emplace_back("Retry-After", std::to_string(retryAfterSeconds));
    return r;
  }
  // The field holds the checksum again, so with JavaScript the script repeats the lookup on load
  // and replaces these facts with checked ones. Without it they remain as the answer.
  return pageReply(200, renderPage(verifierKey, sha256, factsHtml(*facts)), true);
}

}  // namespace kelvra::collector
