// The line page: draws the tiles and today's chart, then refreshes both from /api/tiles every 2 s.
"use strict";
const tilesBox = document.getElementById("tiles");
const emptyNote = document.getElementById("empty");
let chart = null;

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function percent(x) { return x === null ? "–" : (x * 100).toFixed(1) + "%"; }

function drawTiles() {
  tilesBox.replaceChildren();
  for (const t of tiles) {
    const burning = t.last_outcome === "in-progress";
    const box = el("div", "tile o-" + t.last_outcome);
    box.dataset.station = t.station;
    box.dataset.lane = t.lane;
    box.appendChild(el("h3", "", t.station + " · " + TEXTS.lane + " " + t.lane + (t.probe ? " · " + t.probe : "")));
    box.appendChild(el("div", "state", burning ? TEXTS.burning : (OUTCOMES[t.last_outcome] || t.last_outcome)));
    const dl = el("dl");
    const add = (k, v) => { dl.appendChild(el("dt", "", k)); dl.appendChild(el("dd", "", v)); };
    add(TEXTS.last, t.last_serial + " · " + t.last_chip);
    add("", t.last_time.replace("T", " ").substring(0, 19));
    const today = Object.entries(t.today).map(([o, n]) => (OUTCOMES[o] || o) + " " + n).join(", ");
    add(TEXTS.today, today || "0");
    add(TEXTS.fpy, percent(t.first_pass_yield));
    box.appendChild(dl);
    const serial = el("a", "serial");
    serial.href = "/units/" + t.last_serial + "?lang=" + LANG;
    serial.textContent = "→";
    box.appendChild(serial);
    tilesBox.appendChild(box);
  }
  emptyNote.hidden = tiles.length > 0;
}

function drawChart() {
  const totals = {};
  for (const t of tiles) for (const [o, n] of Object.entries(t.today)) totals[o] = (totals[o] || 0) + n;
  const keys = Object.keys(totals);
  const data = {
    labels: keys.map((o) => OUTCOMES[o] || o),
    datasets: [{ label: TEXTS.units, data: keys.map((o) => totals[o]), backgroundColor: keys.map((o) => COLOURS[o] || "#90a4ae") }],
  };
  if (chart) { chart.data = data; chart.update("none"); return; }
  chart = new Chart(document.getElementById("today"), {
    type: "bar", data, options: { animation: false, maintainAspectRatio: false, plugins: { legend: { display: false } } },
  });
}

async function refresh() {
  try {
    const answer = await fetch("/api/tiles", { cache: "no-store" });
    if (answer.ok) { tiles = await answer.json(); drawTiles(); drawChart(); }
  } catch (e) {
    // The dashboard may be restarting; the next round tries again.
  }
}

drawTiles();
drawChart();
setInterval(refresh, 2000);
