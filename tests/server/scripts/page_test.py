"""The monitoring page in headless Chromium: the page lists a batch, a right click on its row and "Set Priority"
then "High" reaches the server, and a hostile batch path stays text. Skips (exit 77) without Chromium."""
import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from harness import Peer, Server, check, main, wait_for  # noqa: E402

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
HOSTILE = "projects/<img src=x onerror=window.__x=1>"
state = {}


def chromium_flags(profile):
    return [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--user-data-dir=" + profile]


def test_dump_dom_lists_the_batch():
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
        result = subprocess.run(chromium_flags(profile) + ["--virtual-time-budget=3000", "--dump-dom",
                                                           "http://127.0.0.1:%d/" % state["server"].port],
                                capture_output=True, text=True, timeout=120)
    dom = result.stdout
    check("<title>Tavisol Network Server</title>" in dom, "no page:\n" + result.stderr[-2000:])
    check("<td>first.qlx</td>" in dom, "no batch row:\n" + dom[-3000:])
    check("<img" not in dom.split("<tbody>", 1)[-1], "the hostile path became markup")


def test_page_with_token_from_its_address():
    server = Server("--no-database", env={"CORVANTIS_NETWORK_TOKEN": "letmein"})
    try:
        client = Peer(server.port)
        client.send({"id": 1, "method": "createBatch", "params": {"path": "guarded.qlx", "tasks": [{"name": "T"}]},
                     "client": {"version": "2.3.2", "token": "letmein"}})
        check("result" in client.receive(), "batch not created")
        with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
            dom = subprocess.run(chromium_flags(profile) + ["--virtual-time-budget=3000", "--dump-dom",
                                                            "http://127.0.0.1:%d/?token=letmein" % server.port],
                                 capture_output=True, text=True, timeout=120).stdout
        check("<td>guarded.qlx</td>" in dom, "the page did not send the token:\n" + dom[-2000:])
    finally:
        server.stop()


async def devtools(port, expressions):
    import websockets

    targets = json.load(urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port))
    page = [t for t in targets if t.get("type") == "page"][0]
    results = []
    async with websockets.connect(page["webSocketDebuggerUrl"], max_size=None) as socket:
        number = 0
        for expression in expressions:
            # The first evaluation may meet the page still loading: it is tried again in a fresh context.
            for attempt in range(40):
                number += 1
                await socket.send(json.dumps({"id": number, "method": "Runtime.evaluate",
                                              "params": {"expression": expression, "returnByValue": True,
                                                         "awaitPromise": True}}))
                while True:
                    reply = json.loads(await socket.recv())
                    if reply.get("id") == number:
                        break
                if "result" in reply:
                    break
                await asyncio.sleep(0.25)
            check("result" in reply, "DevTools: %r" % reply)
            results.append(reply["result"]["result"].get("value"))
    return results


def test_context_menu_sets_priority_and_paths_stay_text():
    server = state["server"]
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
        browser = subprocess.Popen(chromium_flags(profile) + ["--remote-debugging-port=0",
                                                              "http://127.0.0.1:%d/" % server.port],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            port_file = os.path.join(profile, "DevToolsActivePort")
            check(wait_for(lambda: os.path.exists(port_file) and open(port_file).read().strip(), 30), "no DevTools port")
            port = int(open(port_file).read().split()[0])
            wait_rows = ("new Promise(done => { const t = setInterval(() => { if (document.querySelectorAll("
                         "'#batches tbody tr').length >= 2) { clearInterval(t); done(true); } }, 100); "
                         "setTimeout(() => done(false), 15000); })")
            right_click = ("(() => { const row = [...document.querySelectorAll('#batches tbody tr')].find("
                           "r => r.children[1].textContent === 'first.qlx'); const box = row.getBoundingClientRect(); "
                           "row.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2, "
                           "clientX: box.left + 5, clientY: box.top + 5})); "
                           "const menu = document.getElementById('batchMenu'); "
                           "const set = [...menu.children].find(li => li.firstChild.textContent === 'Set Priority'); "
                           "const high = [...set.querySelectorAll('li')].find(li => li.textContent === 'High'); "
                           "high.click(); return menu.style.display; })()")
            shown, closed, hostile = asyncio.run(devtools(port, [wait_rows, right_click, "typeof window.__x"]))
            check(shown is True, "rows never shown")
            check(closed == "none", "menu left open: %r" % closed)
            check(hostile == "undefined", "the hostile path ran script")
        finally:
            browser.terminate()
            browser.wait(20)
    check(wait_for(lambda: [b["priority"] for b in server.get_json("/api/batches")["batches"]
                            if b["path"] == "first.qlx"] == [1]), "priority not set through the page")


if __name__ == "__main__":
    if not CHROMIUM:
        print("Chromium is not installed")
        sys.exit(77)
    state["server"] = Server("--no-database")
    try:
        client = Peer(state["server"].port)
        client.result("createBatch", {"path": "first.qlx", "tasks": [{"name": "T"}]})
        client.result("createBatch", {"path": HOSTILE, "tasks": [{"name": "T"}]})
        code = main([test_dump_dom_lists_the_batch, test_context_menu_sets_priority_and_paths_stay_text,
                     test_page_with_token_from_its_address])
    finally:
        state["server"].stop()
    sys.exit(code)
