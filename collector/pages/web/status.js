(function () {
  var body = document.body, deadline = Number(body.getAttribute('data-deadline-ms'));
  var offset = 0, conn = document.getElementById('conn');
  function two(n) { return (n < 10 ? '0' : '') + n; }
  function span(s) {
    var d = Math.floor(s / 86400); s %= 86400;
    var t = two(Math.floor(s / 3600)) + ':' + two(Math.floor(s % 3600 / 60)) + ':' + two(s % 60);
    return d > 0 ? d + ' d ' + t : t;
  }
  function tick() {
    var s = Math.floor((deadline - (Date.now() + offset)) / 1000);
    document.getElementById('left').textContent =
        s >= 0 ? 'pozostało ' + span(s) : 'termin minął ' + span(-s) + ' temu';
  }
  function apply(d) {
    offset = d.nowMs - Date.now();
    var k, e;
    for (k in d.text) { e = document.getElementById(k); if (e) e.textContent = d.text[k]; }
    for (k in d.state) { e = document.getElementById(k); if (e) e.className = d.state[k]; }
    document.getElementById('plots').innerHTML = d.html.plots;
    document.getElementById('failures').innerHTML = d.html.failures;
    body.setAttribute('data-refreshed', String(Number(body.getAttribute('data-refreshed') || 0) + 1));
    conn.textContent = 'na żywo, odświeżana co 2 s'; conn.className = '';
    tick();
  }
  function poll() {
    fetch('status.json', {cache: 'no-store'})
      .then(function (r) { if (!r.ok) throw new Error(r.status); return r.json(); })
      .then(apply)
      .catch(function () { conn.textContent = 'brak połączenia z serwerem'; conn.className = 'bad'; })
      .finally(function () { setTimeout(poll, 2000); });
  }
  conn.textContent = 'na żywo, odświeżana co 2 s';
  setInterval(tick, 1000);
  poll();
})();
