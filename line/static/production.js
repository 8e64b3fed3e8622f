// The production page: units per hour of the chosen day, stacked by outcome.
"use strict";
const outcomes = [...new Set(HOURS.flatMap((h) => Object.keys(h)))];
new Chart(document.getElementById("hours"), {
  type: "bar",
  data: {
    labels: HOURS.map((_, h) => String(h).padStart(2, "0") + ":00"),
    datasets: outcomes.map((o) => ({ label: OUTCOMES[o] || o, data: HOURS.map((h) => h[o] || 0), backgroundColor: COLOURS[o] || "#90a4ae" })),
  },
  options: { animation: false, maintainAspectRatio: false, scales: { x: { stacked: true }, y: { stacked: true, beginAtZero: true } } },
});
