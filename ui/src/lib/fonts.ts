// The page's own fonts, loaded ahead of the text that needs them.

/**
 * Starts loading every face of the page's fonts not loaded yet (the maths
 * fonts, the text's, each script's range), once: a face that arrives while a
 * long text is being drawn has the browser lay out again all the text laid
 * out by then, and one asked for by a formula deep in a paper arrives just
 * as that part is drawn. Faces that fail to load leave the text to its
 * fallback fonts, as before.
 */
export function loadAllFonts(): void {
  // Absent where there are no web fonts (the unit tests' document).
  document.fonts?.forEach((face) => {
    if (face.status === 'unloaded') face.load().catch(() => undefined);
  });
}
