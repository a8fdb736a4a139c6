// The five one-byte encodings of PDF, code by code, as the PDF reference
// lists them (glyph names; their Unicode comes from the glyph list).
#include <cstdint>
#include <span>
#include <string_view>

#include "core/base/text.h"
#include "core/pdf/glyph_list.h"
#include "core/pdf/encoding.h"

namespace mo::pdf {
namespace {

// One entry of the sparse lists below. Nothing searches these lists: set_all() walks them from
// front to back, so they need not be sorted, and if a code came twice the later entry would win.
struct CodeName {
  // Eight bits wide, so a code can never index past the 256 entries of a CodeTable.
  uint8_t code;
  // A glyph name and not its text; set() looks the text up while a table is built. The view points
  // at a string literal, which lives as long as the program.
  std::string_view name;
};

// 0x20 to 0x7E as WinAnsi, MacRoman and PDFDoc have them; StandardEncoding
// differs at 0x27 and 0x60.
constexpr std::string_view kAscii[95] = {
    "space",      "exclam",     "quotedbl",     "numbersign", "dollar",     "percent",
    "ampersand",  "quotesingle", "parenleft",   "parenright", "asterisk",   "plus",
    "comma",      "hyphen",     "period",       "slash",      "zero",       "one",
    "two",        "three",      "four",         "five",       "six",        "seven",
    "eight",      "nine",       "colon",        "semicolon",  "less",       "equal",
    "greater",    "question",   "at",           "A",          "B",          "C",
    "D",          "E",          "F",            "G",          "H",          "I",
    "J",          "K",          "L",            "M",          "N",          "O",
    "P",          "Q",          "R",            "S",          "T",          "U",
    "V",          "W",          "X",            "Y",          "Z",          "bracketleft",
    "backslash",  "bracketright", "asciicircum", "underscore", "grave",     "a",
    "b",          "c",          "d",            "e",          "f",          "g",
    "h",          "i",          "j",            "k",          "l",          "m",
    "n",          "o",          "p",            "q",          "r",          "s",
    "t",          "u",          "v",            "w",          "x",          "y",
    "z",          "braceleft",  "bar",          "braceright", "asciitilde",
};

// Laid over kAscii, so this list must be applied after it: the entries for 0x27 and 0x60 replace
// quotesingle and grave, which StandardEncoding has at 0xA9 and 0xC1 instead. Codes missing here,
// such as 0xB0 or 0xC9, stay empty. The upper half does not follow Latin-1: 0xE9 is Oslash here
// but eacute in WinAnsi, which is why set_latin1_upper() plays no part in this encoding.
constexpr CodeName kStandard[] = {
    {0x27, "quoteright"},     {0x60, "quoteleft"},      {0xA1, "exclamdown"},
    {0xA2, "cent"},           {0xA3, "sterling"},       {0xA4, "fraction"},
    {0xA5, "yen"},            {0xA6, "florin"},         {0xA7, "section"},
    {0xA8, "currency"},       {0xA9, "quotesingle"},    {0xAA, "quotedblleft"},
    {0xAB, "guillemotleft"},  {0xAC, "guilsinglleft"},  {0xAD, "guilsinglright"},
    {0xAE, "fi"},             {0xAF, "fl"},             {0xB1, "endash"},
    {0xB2, "dagger"},         {0xB3, "daggerdbl"},      {0xB4, "periodcentered"},
    {0xB6, "paragraph"},      {0xB7, "bullet"},         {0xB8, "quotesinglbase"},
    {0xB9, "quotedblbase"},   {0xBA, "quotedblright"},  {0xBB, "guillemotright"},
    {0xBC, "ellipsis"},       {0xBD, "perthousand"},    {0xBF, "questiondown"},
    {0xC1, "grave"},          {0xC2, "acute"},          {0xC3, "circumflex"},
    {0xC4, "tilde"},          {0xC5, "macron"},         {0xC6, "breve"},
    {0xC7, "dotaccent"},      {0xC8, "dieresis"},       {0xCA, "ring"},
    {0xCB, "cedilla"},        {0xCD, "hungarumlaut"},   {0xCE, "ogonek"},
    {0xCF, "caron"},          {0xD0, "emdash"},         {0xE1, "AE"},
    {0xE3, "ordfeminine"},    {0xE8, "Lslash"},         {0xE9, "Oslash"},
    {0xEA, "OE"},             {0xEB, "ordmasculine"},   {0xF1, "ae"},
    {0xF5, "dotlessi"},       {0xF8, "lslash"},         {0xF9, "oslash"},
    {0xFA, "oe"},             {0xFB, "germandbls"},
};

// The Latin-1 letters and signs from 0xC0 to 0xFF, shared by WinAnsi and PDFDoc.
constexpr std::string_view kLatinUpper[64] = {
    "Agrave", "Aacute", "Acircumflex", "Atilde", "Adieresis", "Aring", "AE", "Ccedilla",
    "Egrave", "Eacute", "Ecircumflex", "Edieresis", "Igrave", "Iacute", "Icircumflex", "Idieresis",
    "Eth", "Ntilde", "Ograve", "Oacute", "Ocircumflex", "Otilde", "Odieresis", "multiply",
    "Oslash", "Ugrave", "Uacute", "Ucircumflex", "Udieresis", "Yacute", "Thorn", "germandbls",
    "agrave", "aacute", "acircumflex", "atilde", "adieresis", "aring", "ae", "ccedilla",
    "egrave", "eacute", "ecircumflex", "edieresis", "igrave", "iacute", "icircumflex", "idieresis",
    "eth", "ntilde", "ograve", "oacute", "ocircumflex", "otilde", "odieresis", "divide",
    "oslash", "ugrave", "uacute", "ucircumflex", "udieresis", "yacute", "thorn", "ydieresis",
};

// 0xA1 to 0xBF of WinAnsi and PDFDoc (0xAD is WinAnsi's only).
constexpr std::string_view kLatinSigns[31] = {
    "exclamdown", "cent", "sterling", "currency", "yen", "brokenbar", "section", "dieresis",
    "copyright", "ordfeminine", "guillemotleft", "logicalnot", "hyphen", "registered", "macron",
    "degree", "plusminus", "twosuperior", "threesuperior", "acute", "mu", "paragraph",
    "periodcentered", "cedilla", "onesuperior", "ordmasculine", "guillemotright", "onequarter",
    "onehalf", "threequarters", "questiondown",
};

// Only what kAscii, kLatinSigns and kLatinUpper leave open: 0x80 to 0x9F, with five gaps that
// build() fills, and 0xA0. The entry for 0xA0 makes that code read as the space glyph; were it
// left out, decode() would give the code point U+00A0.
constexpr CodeName kWinAnsi[] = {
    {0x80, "Euro"},          {0x82, "quotesinglbase"}, {0x83, "florin"},
    {0x84, "quotedblbase"},  {0x85, "ellipsis"},       {0x86, "dagger"},
    {0x87, "daggerdbl"},     {0x88, "circumflex"},     {0x89, "perthousand"},
    {0x8A, "Scaron"},        {0x8B, "guilsinglleft"},  {0x8C, "OE"},
    {0x8E, "Zcaron"},        {0x91, "quoteleft"},      {0x92, "quoteright"},
    {0x93, "quotedblleft"},  {0x94, "quotedblright"},  {0x95, "bullet"},
    {0x96, "endash"},        {0x97, "emdash"},         {0x98, "tilde"},
    {0x99, "trademark"},     {0x9A, "scaron"},         {0x9B, "guilsinglright"},
    {0x9C, "oe"},            {0x9E, "zcaron"},         {0x9F, "Ydieresis"},
    {0xA0, "space"},
};

// Fills the places around the ASCII and Latin-1 blocks: 0x18 to 0x1F, 0x80 to 0x9E, and 0xA0. The
// codes differ from those of WinAnsi even where the glyphs are the same: 0x80 is bullet here and
// Euro there, while Euro sits at 0xA0 here. 0x7F and 0x9F have no entry and stay empty.
constexpr CodeName kPdfDoc[] = {
    {0x18, "breve"},         {0x19, "caron"},          {0x1A, "circumflex"},
    {0x1B, "dotaccent"},     {0x1C, "hungarumlaut"},   {0x1D, "ogonek"},
    {0x1E, "ring"},          {0x1F, "tilde"},          {0x80, "bullet"},
    {0x81, "dagger"},        {0x82, "daggerdbl"},      {0x83, "ellipsis"},
    {0x84, "emdash"},        {0x85, "endash"},         {0x86, "florin"},
    {0x87, "fraction"},      {0x88, "guilsinglleft"},  {0x89, "guilsinglright"},
    {0x8A, "minus"},         {0x8B, "perthousand"},    {0x8C, "quotedblbase"},
    {0x8D, "quotedblleft"},  {0x8E, "quotedblright"},  {0x8F, "quoteleft"},
    {0x90, "quoteright"},    {0x91, "quotesinglbase"}, {0x92, "trademark"},
    {0x93, "fi"},            {0x94, "fl"},             {0x95, "Lslash"},
    {0x96, "OE"},            {0x97, "Scaron"},         {0x98, "Ydieresis"},
    {0x99, "Zcaron"},        {0x9A, "dotlessi"},       {0x9B, "lslash"},
    {0x9C, "oe"},            {0x9D, "scaron"},         {0x9E, "zcaron"},
    {0xA0, "Euro"},
};

// Has an entry for each code from 0x80 to 0xFF, so together with kAscii it leaves only 0x00 to
// 0x1F and 0x7F empty. The accented letters stand in an order of their own: eacute is 0x8E here,
// which is Zcaron in WinAnsi, and 0xE9 is Egrave. The Latin-1 lists therefore cannot be reused for
// it. 0xCA reads as a second space.
constexpr CodeName kMacRoman[] = {
    {0x80, "Adieresis"},     {0x81, "Aring"},          {0x82, "Ccedilla"},
    {0x83, "Eacute"},        {0x84, "Ntilde"},         {0x85, "Odieresis"},
    {0x86, "Udieresis"},     {0x87, "aacute"},         {0x88, "agrave"},
    {0x89, "acircumflex"},   {0x8A, "adieresis"},      {0x8B, "atilde"},
    {0x8C, "aring"},         {0x8D, "ccedilla"},       {0x8E, "eacute"},
    {0x8F, "egrave"},        {0x90, "ecircumflex"},    {0x91, "edieresis"},
    {0x92, "iacute"},        {0x93, "igrave"},         {0x94, "icircumflex"},
    {0x95, "idieresis"},     {0x96, "ntilde"},         {0x97, "oacute"},
    {0x98, "ograve"},        {0x99, "ocircumflex"},    {0x9A, "odieresis"},
    {0x9B, "otilde"},        {0x9C, "uacute"},         {0x9D, "ugrave"},
    {0x9E, "ucircumflex"},   {0x9F, "udieresis"},      {0xA0, "dagger"},
    {0xA1, "degree"},        {0xA2, "cent"},           {0xA3, "sterling"},
    {0xA4, "section"},       {0xA5, "bullet"},         {0xA6, "paragraph"},
    {0xA7, "germandbls"},    {0xA8, "registered"},     {0xA9, "copyright"},
    {0xAA, "trademark"},     {0xAB, "acute"},          {0xAC, "dieresis"},
    {0xAD, "notequal"},      {0xAE, "AE"},             {0xAF, "Oslash"},
    {0xB0, "infinity"},      {0xB1, "plusminus"},      {0xB2, "lessequal"},
    {0xB3, "greaterequal"},  {0xB4, "yen"},            {0xB5, "mu"},
    {0xB6, "partialdiff"},   {0xB7, "summation"},      {0xB8, "product"},
    {0xB9, "pi"},            {0xBA, "integral"},       {0xBB, "ordfeminine"},
    {0xBC, "ordmasculine"},  {0xBD, "Omega"},          {0xBE, "ae"},
    {0xBF, "oslash"},        {0xC0, "questiondown"},   {0xC1, "exclamdown"},
    {0xC2, "logicalnot"},    {0xC3, "radical"},        {0xC4, "florin"},
    {0xC5, "approxequal"},   {0xC6, "Delta"},          {0xC7, "guillemotleft"},
    {0xC8, "guillemotright"}, {0xC9, "ellipsis"},      {0xCA, "space"},
    {0xCB, "Agrave"},        {0xCC, "Atilde"},         {0xCD, "Otilde"},
    {0xCE, "OE"},            {0xCF, "oe"},             {0xD0, "endash"},
    {0xD1, "emdash"},        {0xD2, "quotedblleft"},   {0xD3, "quotedblright"},
    {0xD4, "quoteleft"},     {0xD5, "quoteright"},     {0xD6, "divide"},
    {0xD7, "lozenge"},       {0xD8, "ydieresis"},      {0xD9, "Ydieresis"},
    {0xDA, "fraction"},      {0xDB, "currency"},       {0xDC, "guilsinglleft"},
    {0xDD, "guilsinglright"}, {0xDE, "fi"},            {0xDF, "fl"},
    {0xE0, "daggerdbl"},     {0xE1, "periodcentered"}, {0xE2, "quotesinglbase"},
    {0xE3, "quotedblbase"},  {0xE4, "perthousand"},    {0xE5, "Acircumflex"},
    {0xE6, "Ecircumflex"},   {0xE7, "Aacute"},         {0xE8, "Edieresis"},
    {0xE9, "Egrave"},        {0xEA, "Iacute"},         {0xEB, "Icircumflex"},
    {0xEC, "Idieresis"},     {0xED, "Igrave"},         {0xEE, "Oacute"},
    {0xEF, "Ocircumflex"},   {0xF0, "apple"},          {0xF1, "Ograve"},
    {0xF2, "Uacute"},        {0xF3, "Ucircumflex"},    {0xF4, "Ugrave"},
    {0xF5, "dotlessi"},      {0xF6, "circumflex"},     {0xF7, "tilde"},
    {0xF8, "macron"},        {0xF9, "breve"},          {0xFA, "dotaccent"},
    {0xFB, "ring"},          {0xFC, "cedilla"},        {0xFD, "hungarumlaut"},
    {0xFE, "ogonek"},        {0xFF, "caron"},
};

// Complete by itself: it goes into an empty table without kAscii, so even space, comma, hyphen and
// period are listed. The codes of ordinary letters carry other glyphs or none. 0x61 is Asmall,
// while 0x41 has no entry, so decode() reads that byte as the code point U+0041, a plain A.
constexpr CodeName kMacExpert[] = {
    {0x20, "space"},              {0x21, "exclamsmall"},        {0x22, "Hungarumlautsmall"},
    {0x23, "centoldstyle"},       {0x24, "dollaroldstyle"},     {0x25, "dollarsuperior"},
    {0x26, "ampersandsmall"},     {0x27, "Acutesmall"},         {0x28, "parenleftsuperior"},
    {0x29, "parenrightsuperior"}, {0x2A, "twodotenleader"},     {0x2B, "onedotenleader"},
    {0x2C, "comma"},              {0x2D, "hyphen"},             {0x2E, "period"},
    {0x2F, "fraction"},           {0x30, "zerooldstyle"},       {0x31, "oneoldstyle"},
    {0x32, "twooldstyle"},        {0x33, "threeoldstyle"},      {0x34, "fouroldstyle"},
    {0x35, "fiveoldstyle"},       {0x36, "sixoldstyle"},        {0x37, "sevenoldstyle"},
    {0x38, "eightoldstyle"},      {0x39, "nineoldstyle"},       {0x3A, "colon"},
    {0x3B, "semicolon"},          {0x3D, "threequartersemdash"}, {0x3F, "questionsmall"},
    {0x44, "Ethsmall"},           {0x47, "onequarter"},         {0x48, "onehalf"},
    {0x49, "threequarters"},      {0x4A, "oneeighth"},          {0x4B, "threeeighths"},
    {0x4C, "fiveeighths"},        {0x4D, "seveneighths"},       {0x4E, "onethird"},
    {0x4F, "twothirds"},          {0x56, "ff"},                 {0x57, "fi"},
    {0x58, "fl"},                 {0x59, "ffi"},                {0x5A, "ffl"},
    {0x5B, "parenleftinferior"},  {0x5D, "parenrightinferior"}, {0x5E, "Circumflexsmall"},
    {0x5F, "hypheninferior"},     {0x60, "Gravesmall"},         {0x61, "Asmall"},
    {0x62, "Bsmall"},             {0x63, "Csmall"},             {0x64, "Dsmall"},
    {0x65, "Esmall"},             {0x66, "Fsmall"},             {0x67, "Gsmall"},
    {0x68, "Hsmall"},             {0x69, "Ismall"},             {0x6A, "Jsmall"},
    {0x6B, "Ksmall"},             {0x6C, "Lsmall"},             {0x6D, "Msmall"},
    {0x6E, "Nsmall"},             {0x6F, "Osmall"},             {0x70, "Psmall"},
    {0x71, "Qsmall"},             {0x72, "Rsmall"},             {0x73, "Ssmall"},
    {0x74, "Tsmall"},             {0x75, "Usmall"},             {0x76, "Vsmall"},
    {0x77, "Wsmall"},             {0x78, "Xsmall"},             {0x79, "Ysmall"},
    {0x7A, "Zsmall"},             {0x7B, "colonmonetary"},      {0x7C, "onefitted"},
    {0x7D, "rupiah"},             {0x7E, "Tildesmall"},         {0x81, "asuperior"},
    {0x82, "centsuperior"},       {0x87, "Aacutesmall"},        {0x88, "Agravesmall"},
    {0x89, "Acircumflexsmall"},   {0x8A, "Adieresissmall"},     {0x8B, "Atildesmall"},
    {0x8C, "Aringsmall"},         {0x8D, "Ccedillasmall"},      {0x8E, "Eacutesmall"},
    {0x8F, "Egravesmall"},        {0x90, "Ecircumflexsmall"},   {0x91, "Edieresissmall"},
    {0x92, "Iacutesmall"},        {0x93, "Igravesmall"},        {0x94, "Icircumflexsmall"},
    {0x95, "Idieresissmall"},     {0x96, "Ntildesmall"},        {0x97, "Oacutesmall"},
    {0x98, "Ogravesmall"},        {0x99, "Ocircumflexsmall"},   {0x9A, "Odieresissmall"},
    {0x9B, "Otildesmall"},        {0x9C, "Uacutesmall"},        {0x9D, "Ugravesmall"},
    {0x9E, "Ucircumflexsmall"},   {0x9F, "Udieresissmall"},     {0xA1, "eightsuperior"},
    {0xA2, "fourinferior"},       {0xA3, "threeinferior"},      {0xA4, "sixinferior"},
    {0xA5, "eightinferior"},      {0xA6, "seveninferior"},      {0xA7, "Scaronsmall"},
    {0xA9, "centinferior"},       {0xAA, "twoinferior"},        {0xAC, "Dieresissmall"},
    {0xAE, "Caronsmall"},         {0xAF, "osuperior"},          {0xB0, "fiveinferior"},
    {0xB2, "commainferior"},      {0xB3, "periodinferior"},     {0xB4, "Yacutesmall"},
    {0xB6, "dollarinferior"},     {0xB9, "Thornsmall"},         {0xBB, "nineinferior"},
    {0xBC, "zeroinferior"},       {0xBD, "Zcaronsmall"},        {0xBE, "AEsmall"},
    {0xBF, "Oslashsmall"},        {0xC0, "questiondownsmall"},  {0xC1, "oneinferior"},
    {0xC2, "Lslashsmall"},        {0xC9, "Cedillasmall"},       {0xCF, "OEsmall"},
    {0xD0, "figuredash"},         {0xD1, "hyphensuperior"},     {0xD6, "exclamdownsmall"},
    {0xD8, "Ydieresissmall"},     {0xDA, "onesuperior"},        {0xDB, "twosuperior"},
    {0xDC, "threesuperior"},      {0xDD, "foursuperior"},       {0xDE, "fivesuperior"},
    {0xDF, "sixsuperior"},        {0xE0, "sevensuperior"},      {0xE1, "ninesuperior"},
    {0xE2, "zerosuperior"},       {0xE4, "esuperior"},          {0xE5, "rsuperior"},
    {0xE6, "tsuperior"},          {0xE9, "isuperior"},          {0xEA, "ssuperior"},
    {0xEB, "dsuperior"},          {0xF1, "lsuperior"},          {0xF2, "Ogoneksmall"},
    {0xF3, "Brevesmall"},         {0xF4, "Macronsmall"},        {0xF5, "bsuperior"},
    {0xF6, "nsuperior"},          {0xF7, "msuperior"},          {0xF8, "commasuperior"},
    {0xF9, "periodsuperior"},     {0xFA, "Dotaccentsmall"},     {0xFB, "Ringsmall"},
};

// Every glyph name of this file reaches a table through here. The text is assigned, not appended,
// so a later call for the same code replaces the earlier one; build() relies on this to put
// exceptions over a common block.
void set(CodeTable& t, uint8_t code, std::string_view glyph) {
  // A name the glyph list does not know gives an empty text, the same as an undefined code. A
  // misspelt name in the lists above would thus raise no error: its code would quietly read as the
  // code point of the same value.
  t[code] = glyph_name_text(glyph).value_or("");
}

// Codes that the list does not mention keep what they had, so the lists need to hold only what
// differs from the blocks applied before.
void set_all(CodeTable& t, std::span<const CodeName> names) {
  for (const CodeName& n : names) set(t, n.code, n.name);
}

void set_ascii(CodeTable& t) {
  // The index is the distance from 0x20: entry 0 is the space, entry 33 is A at 0x41, and entry 94
  // is asciitilde at 0x7E. A name added or dropped in the middle of kAscii would shift all the
  // codes after it.
  for (uint8_t i = 0; i < 95; ++i) set(t, static_cast<uint8_t>(0x20 + i), kAscii[i]);
}

// Covers 0xA1 to 0xFF without a gap. 0xA0 is left to the caller's own list, because the two
// encodings that use this block disagree on it: space in WinAnsi, Euro in PDFDoc.
void set_latin1_upper(CodeTable& t) {
  // Ends at 0xA1 + 30 = 0xBF, right before the letters begin. Entry 12 is the hyphen at 0xAD.
  for (uint8_t i = 0; i < 31; ++i) set(t, static_cast<uint8_t>(0xA1 + i), kLatinSigns[i]);
  // Ends at 0xC0 + 63 = 0xFF, the last code a byte can hold. Entry 41, for one, is eacute at 0xE9.
  for (uint8_t i = 0; i < 64; ++i) set(t, static_cast<uint8_t>(0xC0 + i), kLatinUpper[i]);
}

// Builds one encoding in layers: first the blocks it shares with others, then its own list, so
// that the list wins where both name a code. Whatever no layer touches stays an empty string,
// which decode() takes as undefined. A new NamedEncoding needs a case here, or its table would
// come out empty throughout.
CodeTable build(NamedEncoding e) {
  CodeTable t;
  switch (e) {
    case NamedEncoding::Standard:
      set_ascii(t);
      // Must follow set_ascii(): the other way round, 0x27 and 0x60 would end up as the straight
      // quotesingle and the grave.
      set_all(t, kStandard);
      break;
    case NamedEncoding::WinAnsi:
      set_ascii(t);
      set_latin1_upper(t);
      // With the bullets set below, each code from 0x20 to 0xFF now has a glyph name, and only the
      // control codes under 0x20 are left to decode()'s fallback.
      set_all(t, kWinAnsi);
      // Codes the encoding leaves unused past 0x7E show a bullet.
      for (uint8_t c : {0x7F, 0x81, 0x8D, 0x8F, 0x90, 0x9D}) set(t, c, "bullet");
      break;
    case NamedEncoding::MacRoman:
      set_ascii(t);
      set_all(t, kMacRoman);
      break;
    case NamedEncoding::MacExpert:
      set_all(t, kMacExpert);
      break;
    case NamedEncoding::PdfDoc:
      set_ascii(t);
      set_latin1_upper(t);
      // Must follow set_latin1_upper(), which has just put WinAnsi's hyphen there. Once it is
      // cleared the code counts as undefined, so decode() gives U+00AD for it and not the hyphen
      // glyph's text.
      t[0xAD].clear();
      set_all(t, kPdfDoc);
      // Tab, line feed and carriage return stand for themselves, so their text comes from the code
      // point and not from a glyph name. decode() would give the same text for empty entries;
      // filling them marks these three codes as defined in the table itself, unlike the other
      // codes below 0x18.
      for (uint8_t c : {0x09, 0x0A, 0x0D}) {
        t[c].clear();
        // This appends to the entry, unlike set(), which is why the entry is cleared first.
        text::append_code_point(t[c], c);
      }
      break;
  }
  return t;
}

}  // namespace

// The reference stays good for the rest of the program, and FontEncoding::named() depends on that:
// it wraps the address in a pointer that frees nothing. The tables are const and shared by all
// callers, so whoever wants to change one, as for /Differences, has to copy it first.
const CodeTable& encoding_table(NamedEncoding e) {
  // All five are built together on the first call, whichever encoding it asks for, and later calls
  // only index. The language makes this first initialization happen once even when several threads
  // arrive at the same time.
  static const CodeTable tables[] = {build(NamedEncoding::Standard), build(NamedEncoding::WinAnsi),
                                     build(NamedEncoding::MacRoman), build(NamedEncoding::MacExpert),
                                     build(NamedEncoding::PdfDoc)};
  // The enumerator's value is the index, so the tables above must stand in the order NamedEncoding
  // declares them: Standard is 0 and PdfDoc is 4. Reordering one without the other would hand out
  // the wrong encoding with no error, and a new enumerator needs its table at the matching place.
  return tables[static_cast<int>(e)];
}

}  // namespace mo::pdf
