/*
 * Builds the HTML of the mock site as strings. The two scripted pages drive a browser through
 * downloads, a link click and page commands, and send what they saw back as requests to the site.
 * The other pages are plain markup: each builder formats its own body with escaped values and
 * passes it to plain_page, which adds the shared head and style. In the templates given to
 * fmt::format a literal brace is doubled, and the values fill the places by position.
 */
#include "core/mock/mock_pages.h"

#include <fmt/format.h>

#include "core/mock/mock_config.h"

namespace mo::mock {

// The script starts 300 ms after the load event. The link click and the blob download happen in
// that same step, while the attachment is clicked another 1500 ms later, at about 1800 ms, so the
// two downloads do not start together. A failed fetch of "/ua" is swallowed and does not stop the
// rest. The arguments below must stay in the order of the places they fill.
std::string mock_root_page() {
  // Places, in order: the external test URL, the attachment name, the blob name.
  return fmt::format(R"html(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Morsella mock site</title>
</head>
<body>
<h1>Morsella mock site</h1>
<p><a id="ext" href="{}">external link</a></p>
<script>
window.addEventListener('load', function () {{
  setTimeout(function () {{
    fetch('/ua').catch(function () {{}});
    document.getElementById('ext').click();
    setTimeout(function () {{
      var a = document.createElement('a');
      a.href = '/{}';
      a.setAttribute('download', '');
      document.body.appendChild(a);
      a.click();
    }}, 1500);
    var blob = new Blob(['blob body'], {{ type: 'text/plain' }});
    var b = document.createElement('a');
    b.href = URL.createObjectURL(blob);
    b.download = '{}';
    document.body.appendChild(b);
    b.click();
  }}, 300);
}});
</script>
</body>
</html>
)html",
                     smoke_external_url, smoke_download_name, smoke_blob_name);
}

// The text is formatted once and shared, since nothing in it depends on the request: the script
// reads the phase from its own address. Cookies are reported before the page sets its own, so the
// first report shows what was there on arrival. Each call is awaited, so reports leave in the
// order of the calls, and a refused command is reported with ok=0 instead of ending the script.
// Reported values are cut to 300 characters. "done" is sent before the last command because that
// one moves the window away.
const std::string& mock_cookie_page() {
  static const std::string page = fmt::format(R"html(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Morsella mock cookies</title>
</head>
<body>
<h1>Morsella mock cookies</h1>
<script>
var phase = new URLSearchParams(window.location.search).get('phase') || '';

function report(kind, ok, value) {{
  var text = Array.from(String(value)).slice(0, 300).join('');
  var url = '/smoke/report?kind=' + encodeURIComponent(kind) +
      '&phase=' + phase + '&ok=' + (ok ? '1' : '0') + '&v=' + encodeURIComponent(text);
  return fetch(url).then(function () {{}}, function () {{}});
}}

function invoke(name, args) {{
  var bridge = window['{}'];
  if (!bridge || typeof bridge.invoke !== 'function') {{
    return Promise.reject('the page command bridge is missing');
  }}
  return bridge.invoke(name, args);
}}

async function call(name, args) {{
  var kind = 'invoke:' + name;
  try {{
    var reply = await invoke(name, args || {{}});
    await report(kind, true, JSON.stringify(reply));
  }} catch (error) {{
    await report(kind, false, typeof error === 'string' ? error : JSON.stringify(error));
  }}
}}

window.addEventListener('load', async function () {{
  await report('cookies', true, document.cookie);
  document.cookie = 'mo_page_cookie=from-the-page; path=/';
  if (phase !== 'after') return;
  await call('offline_status', {{ paperId: 1 }});
  await call('offline_save_paper', {{ paperId: 1 }});
  await call('offline_remove_paper', {{ paperId: 999 }});
  await call('offline_set_keep_project', {{ projectId: 7, keep: false }});
  await call('open_sync_settings', {{ projectId: 0 }});
  await call('session_state');
  await call('sync_list_links');
  await call('offline_list');
  await call('sync_pick_folder');
  await call('{}', {{}});
  await call('{}', {{ path: '/' }});
  await call('{}', {{ options: {{ title: 'x' }} }});
  await call('{}', {{ event: 'mo://event', target: {{ kind: 'Any' }}, handler: 0 }});
  await call('{}', {{ path: '/etc/passwd' }});
  await call('offline_retry_paper', {{ paperId: 1 }});
  await call('offline_read_paper', {{ paperId: 1 }});
  await call('sync_preview_folder', {{ folder: '/' }});
  await call('open_site', {{ page: 'home' }});
  await call('no_such_command');
  await report('done', true, '');
  // Moves the window to the offline library, so its own report rarely arrives.
  await call('open_offline_library');
}});
</script>
</body>
</html>
)html",
                                              page_bridge_global, plugin_dialog_open,
                                              plugin_opener_open_path, plugin_notification_notify,
                                              plugin_event_listen, plugin_fs_read_file);
  return page;
}

}  // namespace mo::mock

namespace mo::mock {

namespace {

// Works in one pass over the input, so the "&" of an entity it has just written is not escaped
// again: "a<b&c" becomes "a&lt;b&amp;c". Quotes are replaced too, so the result also fits inside a
// quoted attribute. Other bytes, UTF-8 sequences included, pass through unchanged.
std::string escape_html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// One page of the site outside a smoke run: plain markup, no script; every
// page but the home page starts with a link back to it.
std::string plain_page(std::string_view title, std::string_view body, bool home_link = true) {
  // The title is escaped here, so callers pass it raw; the body goes in as markup, so callers must
  // escape every text they put into it. As an argument the body is not read for places again, and
  // braces in a paper's title stay ordinary characters.
  return fmt::format(R"html(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>{}</title>
<style>
body {{ font-family: sans-serif; max-width: 44rem; margin: 2.5rem auto; padding: 0 1rem; line-height: 1.5; color: #222; }}
a {{ color: #1d4ed8; }}
.hint {{ background: #f3f4f6; padding: 0.75rem 1rem; border-radius: 0.5rem; }}
kbd {{ border: 1px solid #bbb; border-radius: 0.25rem; padding: 0 0.3rem; background: #fff; }}
</style>
</head>
<body>
{}{}
</body>
</html>
)html",
                     escape_html(title), home_link ? "<p><a href=\"/\">Morsella mock site</a></p>\n" : "",
                     body);
}

// The path must keep the shape that MockService::answer_page takes apart: "papers", then the id in
// digits.
std::string paper_href(const PagePaper& paper) { return fmt::format("/papers/{}", paper.id); }

}  // namespace

// The project's name fills two places, the link and the folder sync hint, so it is passed twice.
// This is the one page that turns the link back home off.
std::string mock_home_page(const PagePaper& featured, int64_t project_id, std::string_view project_name) {
  return plain_page(
      "Morsella mock site",
      fmt::format(R"html(<h1>Morsella mock site</h1>
<p>This is the program's built-in mock service: you are signed in as a test account, and nothing here leaves this computer.</p>
<ul>
<li><a id="paper" href="{}">{}</a>: a paper with maths, a table and a figure. Open it and press <kbd>Ctrl</kbd>+<kbd>D</kbd> to save it for offline reading; <kbd>Ctrl</kbd>+<kbd>L</kbd> shows the offline library.</li>
<li><a id="project" href="/projects/{}">{}</a>: a project. On its page, File &gt; Save project for offline reading saves all of its papers.</li>
</ul>
<p class="hint">Folder sync: choose Library &gt; Sync folders, then link a folder holding PDFs to {}. PDFs named by their arXiv id (such as 2301.12345.pdf), or with a DOI inside, are added to the project, and the project is written back into a "Morsella" folder inside yours.</p>
)html",
                  paper_href(featured), escape_html(featured.title), project_id, escape_html(project_name),
                  escape_html(project_name)),
      false);
}

// The title goes to plain_page raw and into the heading escaped, because only the head's copy is
// escaped there.
std::string mock_paper_page(const PagePaper& paper, int64_t project_id, std::string_view project_name) {
  return plain_page(paper.title, fmt::format(R"html(<h1>{}</h1>
<p>{}</p>
<p>{}</p>
<p>In <a href="/projects/{}">{}</a>.</p>
<p class="hint">Press <kbd>Ctrl</kbd>+<kbd>D</kbd> (File &gt; Save paper for offline reading) to save this paper, then <kbd>Ctrl</kbd>+<kbd>L</kbd> to read it in the offline library.</p>
)html",
                                             escape_html(paper.title), escape_html(paper.authors),
                                             escape_html(paper.abstract), project_id,
                                             escape_html(project_name)));
}

std::string mock_project_page(int64_t project_id, std::string_view name,
                              const std::vector<PagePaper>& papers) {
  // The items are finished markup by the time they enter the page, with titles already escaped, so
  // they must not be escaped again. With no papers the list is empty and the count reads 0.
  std::string items;
  for (const PagePaper& p : papers)
    items += fmt::format("<li><a href=\"{}\">{}</a></li>\n", paper_href(p), escape_html(p.title));
  return plain_page(name, fmt::format(R"html(<h1>{}</h1>
<p>Project {}, {} papers.</p>
<ul>
{}</ul>
<p class="hint">File &gt; Save project for offline reading saves every paper of this project.</p>
)html",
                                      escape_html(name), project_id, papers.size(), items));
}

std::string mock_release_notes_page() {
  // This body does not go through fmt::format on its own, so a brace added here would be written
  // single, unlike in the templates above.
  return plain_page("Release notes", R"html(<h1>Release notes</h1>
<p>On the service, this page lists what each release of Morsella Desktop brings. This is the program's built-in mock service, which keeps no release history: what this build does is described in its README.</p>
)html");
}

}  // namespace mo::mock
