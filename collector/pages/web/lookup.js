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

  const receiptField = document.getElementById('receipt');
  const {fromBase64, toHex, sha256, leafHash, checkInclusion, checkConsistency, readKey,
         readCheckpoint, checkSignature, readEntry, judgeDeadline} = LogChecks;
  const AUDIT = 'kelvra-collector audit --prove ';
  let latest = 0;

  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const template = (id) => document.getElementById(id).content.cloneNode(true);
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

  // The checks of one checkpoint that the answer gives with a proof: its
  // parsed note (null when it cannot be read) and whether the entry's
  // inclusion proof holds against its root.
  const checkCheckpoint = async (id, what, given, index, leaf, key, sha, add) => {
    let checkpoint, proof;
    try {
      checkpoint = readCheckpoint(given && given.note);
      proof = given.proof.map(fromBase64);
    } catch (e) {
      add(id + '-proof', 'bad', 'Dowód włączenia do ' + what, 'NIEPOPRAWNY: ' + e.message);
      return {checkpoint: null, included: false};
    }
    let problem = null;
    if (checkpoint.size !== given.size) problem = 'rozmiar drzewa nie zgadza się z punktem kontrolnym';
    else if (key && checkpoint.origin !== key.name) problem = 'punkt kontrolny jest z innego dziennika: ' + checkpoint.origin;
    else if (!leaf) problem = 'brak poprawnego wpisu';
    let included = false;
    if (!problem) {
      included = await checkInclusion(index, checkpoint.size, leaf, proof, checkpoint.root);
      if (!included) problem = 'z dowodu wychodzi inny korzeń drzewa niż w punkcie kontrolnym';
    }
    add(id + '-proof', included ? 'ok' : 'bad',
        'Dowód włączenia do ' + what + ' (wpisów: ' + checkpoint.size + ')',
        included ? 'poprawny: wpis nr ' + index + ' jest w drzewie tego punktu' : 'NIEPOPRAWNY: ' + problem);
    if (key) {
      const [state, text] = signatureCheck(await checkSignature(checkpoint, key), 'go', key, sha);
      add(id + '-signature', state, 'Podpis ' + what, text);
    }
    return {checkpoint, included};
  };

  // The deadline checkpoint against the latest one: the answer proves that
  // the latest tree begins with the deadline's (a consistency proof), so
  // that a server cannot show one reader a deadline tree and another a
  // latest tree that does not grow from it. The deadline checkpoint parsed,
  // or null when none came with the answer or it cannot be read.
  const checkDeadlineConsistency = async (answer, latestCheckpoint, key, sha, signed, add) => {
    const given = answer.deadlineConsistency;
    if (!given) return null;
    const label = 'Spójność punktu kontrolnego terminu z ostatnim';
    let deadline, proof;
    try {
      deadline = readCheckpoint(given.note);
      proof = given.proof.map(fromBase64);
    } catch (e) {
      add('deadline-consistency', 'bad', label, 'NIEPOPRAWNA: ' + e.message);
      return null;
    }
    if (!signed && key) {
      const [state, text] = signatureCheck(await checkSignature(deadline, key), 'go', key, sha);
      add('deadline-signature', state, 'Podpis punktu kontrolnego terminu', text);
    }
    let problem = null;
    if (deadline.size !== given.size) problem = 'rozmiar drzewa nie zgadza się z punktem kontrolnym terminu';
    else if (answer.deadlineCheckpoint && answer.deadlineCheckpoint.note !== given.note)
      problem = 'serwer podał dwa różne punkty kontrolne terminu';
    else if (key && deadline.origin !== key.name) problem = 'punkt kontrolny terminu jest z innego dziennika: ' + deadline.origin;
    else if (!latestCheckpoint) problem = 'ostatni punkt kontrolny jest niepoprawny';
    else if (!await checkConsistency(deadline.size, latestCheckpoint.size, deadline.root,
                                     latestCheckpoint.root, proof))
      problem = 'drzewo ostatniego punktu kontrolnego nie zaczyna się drzewem punktu kontrolnego terminu';
    add('deadline-consistency', problem ? 'bad' : 'ok', label, problem ? 'NIEPOPRAWNA: ' + problem
        : 'poprawna: drzewo ostatniego punktu kontrolnego (wpisów: ' + latestCheckpoint.size +
          ') zaczyna się drzewem punktu kontrolnego terminu (wpisów: ' + deadline.size + ')');
    return deadline;
  };

  // What the deadline checkpoint says of the entry (judgeDeadline).
  const deadlineVerdict = (index, late, deadlineSize, included, add) => {
    const label = 'Wpis a punkt kontrolny terminu';
    switch (judgeDeadline(index, late, deadlineSize, included)) {
      case 'on-time':
        return add('deadline-verdict', 'ok', 'Wpis w punkcie kontrolnym terminu',
                   'jest w nim jako w terminie: dotarł przed terminem');
      case 'late-in':
        return add('deadline-verdict', 'late', 'Wpis w punkcie kontrolnym terminu',
                   'jest w nim, ale jako spóźniony');
      case 'bad-proof':
        return;  // the failed proof says it already
      case 'no-proof':
        return add('deadline-verdict', 'warn', label,
                   'serwer nie podał dowodu włączenia do niego; spróbuj ponownie za chwilę');
      case 'late':
        return add('deadline-verdict', 'late', label, 'wpis nr ' + index + ' jest po nim (wpisów w nim: ' +
                   deadlineSize + '): dotarł po terminie');
      default:
        return add('deadline-verdict', 'bad', label,
                   'NIEZGODNOŚĆ: wpis oznaczony jako w terminie, a punkt kontrolny terminu (wpisów: ' +
                   deadlineSize + ') go nie zawiera');
    }
  };

  // No deadline checkpoint in the answer: whether the log has one yet.
  const checkWithoutDeadline = async (key, sha, add) => {
    let response = null;
    try { response = await fetch('log/deadline', {cache: 'no-store'}); } catch (e) { response = null; }
    if (response && response.status === 404) {
      add('deadline', 'info', 'Punkt kontrolny terminu',
          'jeszcze nie istnieje: serwer podpisze go po terminie, a wtedy ta strona sprawdzi też, że wpis jest w nim');
      return;
    }
    // Signed since the lookup was answered, or withheld from it.
    add('deadline', 'warn', 'Punkt kontrolny terminu',
        response && response.ok
          ? 'serwer go ma, ale nie podał go w odpowiedzi razem z dowodem spójności; spróbuj ponownie za chwilę'
          : 'nie udało się sprawdzić, czy istnieje (spróbuj ponownie za chwilę)');
  };

  // The receipt code the contestant typed, as the server judged it.
  const receiptFact = (typed, matches) => {
    if (typed === '') return ['', 'nie podano; wpisz kod, który pokazał program, a strona sprawdzi, czy się zgadza'];
    if (matches === true) return ['receipt-ok', typed + ': zgadza się z kodem zapisanym przez serwer'];
    if (matches === false)
      return ['receipt-bad', typed + ': NIE zgadza się z kodem zapisanym dla tej sumy; sprawdź, czy ' +
              'przepisano go bez błędu'];
    return ['', 'chwilowo nie można go sprawdzić; spróbuj ponownie za chwilę'];
  };

  const verify = async (sha, answer, fileName, typedReceipt) => {
    const checks = [];
    const add = (id, state, label, text) => { checks.push({id, state, label, text}); };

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

    const entry = readEntry(answer.entry);
    const entryOk = !!entry && entry.sha256 === sha && answer.sha256 === sha &&
                    answer.receivedAt === entry.receivedAt && answer.late === entry.late;
    add('entry', entryOk ? 'ok' : 'bad', 'Wpis w dzienniku', entryOk
        ? 'nr ' + answer.index + ': ' + answer.entry.trim()
        : 'NIEZGODNY z odpowiedzią serwera: ' + String(answer.entry).trim());
    const leaf = entryOk ? await leafHash(answer.entry) : null;
    const late = entry ? entry.late : !!answer.late;

    const latestCheckpoint = (await checkCheckpoint('latest', 'ostatniego punktu kontrolnego',
                                                    answer.checkpoint, answer.index, leaf, key, sha,
                                                    add)).checkpoint;
    let included = null;
    if (answer.deadlineCheckpoint) {
      included = (await checkCheckpoint('deadline', 'punktu kontrolnego terminu',
                                        answer.deadlineCheckpoint, answer.index, leaf, key, sha,
                                        add)).included;
    }
    const deadlineCheckpoint = await checkDeadlineConsistency(answer, latestCheckpoint, key, sha,
                                                              !!answer.deadlineCheckpoint, add);
    if (deadlineCheckpoint) {
      deadlineVerdict(answer.index, late, deadlineCheckpoint.size, included, add);
    } else if (answer.deadlineCheckpoint) {
      // A deadline checkpoint without its consistency proof.
      if (!answer.deadlineConsistency)
        add('deadline-consistency', 'bad', 'Spójność punktu kontrolnego terminu z ostatnim',
            'NIEPOPRAWNA: serwer nie podał dowodu spójności');
      if (included) deadlineVerdict(answer.index, late, answer.deadlineCheckpoint.size, included, add);
    } else if (!answer.deadlineConsistency) {
      await checkWithoutDeadline(key, sha, add);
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
    const arrived = new Date(entry ? entry.receivedAt : answer.receivedAt);
    fact('f-received', 'Dotarła', ...(isNaN(arrived) ? ['?'] : timeNodes(arrived, true)));
    fact('f-timely', 'W terminie?', late ? 'po terminie' : 'w terminie');
    const deadline = answer.deadline ? new Date(answer.deadline) : null;
    fact('f-deadline', 'Termin',
         ...(deadline && !isNaN(deadline) ? timeNodes(deadline, false) : ['nie ustalono']));
    const [receiptState, receiptText] = receiptFact(typedReceipt, answer.receiptMatches);
    fact('f-receipt', 'Kod potwierdzenia', receiptText);
    if (receiptState) facts.querySelector('#f-receipt').className = receiptState;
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
    // The receipt code is the contestant's: the server never gives it, it
    // only says whether the one typed here is the one it keeps.
    const typedReceipt = receiptField.value.trim();
    let response;
    try {
      response = await fetch('log/lookup/' + sha +
                             (typedReceipt ? '?receipt=' + encodeURIComponent(typedReceipt) : ''),
                             {cache: 'no-store'});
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
      shown = await verify(sha, answer, fileName, typedReceipt);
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
