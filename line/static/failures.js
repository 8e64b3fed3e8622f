// The failures page: a Pareto chart, causes by count with the cumulative share as a line.
"use strict";
const total = CAUSES.reduce((s, c) => s + c.count, 0);
let running = 0;
const cumulative = CAUSES.map((c) => { running += c.count; return total ? (100 * running) / total : 0; });
new Chart(document.getElementById("pareto"), {
  data: {
    labels: CAUSES.map((c) => c.label),
    datasets: [
      { type: "bar", label: COUNT_LABEL, data: CAUSES.map((c) => c.count), backgroundColor: "#c62828", yAxisID: "y" },
      { type: "line", label: "%", data: cumulative, borderColor: "#263238", yAxisID: "share" },
    ],
  },
  options: {
    animation: false, maintainAspectRatio: false,
    scales: {
      // A cause is named by the loader's own line, which may be long: the axis shows its start,
      // the tooltip all of it.
      x: { ticks: { callback(v) { const l = this.getLabelForValue(v); return l.length > 48 ? l.slice(0, 47) + "…" : l; } } },
      y: { beginAtZero: true, ticks: { precision: 0 } },
      share: { position: "right", min: 0, max: 100 },
    },
  },
});
