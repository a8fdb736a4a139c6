// The scripts the program's smoke run evaluates in the window to read the
// offline library and the reader, copied character for character: the pages
// must keep answering them. {} takes a JavaScript string literal.
export const SMOKE_SCRIPTS = {
  A: `String(Array.from(document.querySelectorAll('a[href^="#/paper/"]')).map(function (a) { return a.textContent; }).join("|"))`,
  B: `(function () { var a = Array.from(document.querySelectorAll('a[href^="#/paper/"]')).find(function (a) { return a.textContent.indexOf({}) >= 0; }); if (!a) { return "none"; } a.click(); return "clicked"; })()`,
  C: `(function () { var b = document.querySelector(".paper-body"); var h = document.querySelector("h1"); if (!b && location.hash.indexOf("#/library") === 0) { var a = Array.from(document.querySelectorAll('a[href^="#/paper/"]')).find(function (a) { return a.textContent.indexOf({}) >= 0; }); if (a) { a.click(); } } return String((h ? h.textContent : "") + "||" + (b ? b.textContent : "") + "||" + location.hash); })()`,
  D: `(function () { var i = document.querySelector(".paper-body img"); if (!i) { return "no image in the reader; the body is: " + document.querySelector(".paper-body").innerHTML.slice(0, 300); } return "src=" + i.currentSrc + " complete=" + i.complete + " natural=" + i.naturalWidth + "x" + i.naturalHeight; })()`,
  E: `String(!!document.querySelector('input[aria-label="Search saved papers"]'))`,
  F: `(function () { var i = document.querySelector('input[aria-label="Search saved papers"]'); if (!i) { return "none"; } var set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set; set.call(i, {}); i.dispatchEvent(new Event("input", { bubbles: true })); return "typed"; })()`,
  G: `(function () { var marks = Array.from(document.querySelectorAll("main mark")); var hit = marks.some(function (m) { return m.textContent.toLowerCase().indexOf("photon") >= 0; }); var link = document.querySelector('a[href^="#/paper/"]'); return String(hit && !!link); })()`,
  H: `String(location.hash = "#/library")`,
} as const;

/** A script with its {} filled by the text as a string literal. */
export function smokeScript(name: keyof typeof SMOKE_SCRIPTS, text?: string): string {
  const script = SMOKE_SCRIPTS[name];
  return text === undefined ? script : script.replace('{}', JSON.stringify(text));
}
