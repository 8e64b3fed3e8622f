// The line page: draws the strip, the tiles and today's chart, then refreshes them from
// api/strip and api/tiles every 2 s.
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

function drawStrip() {
  document.getElementById("units-today").textContent = String(strip.units_today);
  document.getElementById("units-hour").textContent = String(strip.units_last_hour);
  const fpy = document.getElementById("fpy");
  fpy.textContent = percent(strip.first_pass_yield);
  fpy.title = strip.first_pass + " / " + strip.units;
  const target = document.getElementById("target");
  target.replaceChildren();
  if (strip.target_per_hour === null) {
    target.textContent = TEXTS.notSet;
    return;
  }
  target.appendChild(document.createTextNode(String(strip.target_per_hour) + " "));
  const off = strip.off_target;
  const delta = el("span", off < 0 ? "off behind" : "off ahead", TEXTS.offTarget + " " + (off > 0 ? "+" : "") + off);
  delta.id = "off-target";
  target.appendChild(delta);
}

// What the tile says of its lane: a unit on it, its last result, idle for N minutes, no data.
function stateText(t) {
  if (t.state === "burning") return TEXTS.burning;
  if (t.state === "idle") return TEXTS.idle.replace("{n}", String(t.idle_minutes));
  if (t.state === "no-data") return TEXTS.noData;
  return OUTCOMES[t.last_outcome] || t.last_outcome;
}

function drawTiles() {
  tilesBox.replaceChildren();
  for (const t of tiles) {
    const colour = t.state === "result" ? "o-" + t.last_outcome : t.state === "burning" ? "o-in-progress" : "s-" + t.state;
    const box = el("div", "tile " + colour);
    box.dataset.station = t.station;
    box.dataset.lane = t.lane;
    box.dataset.state = t.state;
    box.title = t.station;
    const station = t.name || t.station;
    const lane = TEXTS.lane + " " + t.lane + (t.lane_name ? " " + t.lane_name : "");
    box.appendChild(el("h3", "", station + " · " + lane + (t.probe ? " · " + t.probe : "")));
    box.appendChild(el("div", "state", stateText(t)));
    const dl = el("dl");
    const add = (k, v, cls) => { dl.appendChild(el("dt", "", k)); dl.appendChild(el("dd", cls || "", v)); };
    add(TEXTS.last, String(t.last_serial));
    add("", t.last_chip, "chip");
    add("", t.last_time.replace("T", " ").substring(0, 19));
    const today = Object.entries(t.today).map(([o, n]) => (OUTCOMES[o] || o) + " " + n).join(", ");
    add(TEXTS.today, today || "0");
    add(TEXTS.fpy, percent(t.first_pass_yield));
    box.appendChild(dl);
    const serial = el("a", "serial");
    serial.href = "units/" + t.last_serial + "?lang=" + LANG;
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
    type: "bar", data,
    options: { animation: false, maintainAspectRatio: false, plugins: { legend: { display: false } }, scales: { y: { ticks: { precision: 0 } } } },
  });
}

async function refresh() {
  try {
    const [t, s] = await Promise.all([fetch("api/tiles", { cache: "no-store" }), fetch("api/strip", { cache: "no-store" })]);
    if (t.ok && s.ok) {
      tiles = await t.json();
      strip = await s.json();
      drawStrip(); drawTiles(); drawChart();
    }
  } catch (e) {
    // The dashboard may be restarting; the next round tries again.
  }
}

drawStrip();
drawTiles();
drawChart();
setInterval(refresh, 2000);
