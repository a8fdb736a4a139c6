// What a whole micromark render of a paper shows (renderFacts.ts), written
// for the hostile-paper bench, which runs this in a process of its own so a
// render that takes too long can be stopped:
//   vite-node bench/wholeFacts.ts <paper.json> <facts.json>
// where paper.json holds the paper's `markdown` and `title`; the text the
// reader draws is the Markdown with its title heading taken off.
import { readFileSync, writeFileSync } from 'node:fs';
import { stripTitleHeading } from '../src/screens/reader/readerText';
import { factsOf, wholeRender } from '../tests/unit/support/renderFacts';

const [input, output] = process.argv.slice(2) as [string, string];
const { markdown, title } = JSON.parse(readFileSync(input, 'utf8')) as { markdown: string; title: string };
writeFileSync(output, JSON.stringify(factsOf(wholeRender(stripTitleHeading(markdown, title)))));
