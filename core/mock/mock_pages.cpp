#include "core/mock/mock_pages.h"

#include <fmt/format.h>

#include "core/mock/mock_config.h"

namespace mo::mock {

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
