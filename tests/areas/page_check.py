#!/usr/bin/env python3
"""Opens the area report's HTML page in a headless Chromium and checks it.

    page_check.py PAGE.HTML REPORT.JSON OUTDIR

Drives Debian's chromium over the DevTools protocol on a pipe (file
descriptors 3 and 4, --remote-debugging-pipe: nothing listens on a port).
The page must load without an exception or an error in the console, and ask
for nothing but itself (no network, no other file); its bar
chart and tables must be there, every number in them equal to the JSON
report's; a click on a column heading must sort the table by it; and with
script turned off the tables must still be there. A screenshot is left in
OUTDIR/page.png. Exit status 0 when all holds; 1, with each fault, when not.
"""

import base64
import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

TIMEOUT = 60


class Browser:
    def __init__(self, profile):
        binary = shutil.which("chromium") or shutil.which("chromium-browser")
        if not binary:
            raise SystemExit("chromium is missing (tools/install-deps.sh installs it)")
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        # The browser reads its commands from descriptor 3 and answers on 4: the
        # pipe's ends are moved out of the way first, then into place in the child.
        ends = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in (to_browser_r, from_browser_w)]
        os.close(to_browser_r)
        os.close(from_browser_w)

        def into_place():
            os.dup2(ends[0], 3)
            os.dup2(ends[1], 4)

        argv = [binary, "--headless=new", "--remote-debugging-pipe", "--disable-gpu",
                "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--hide-scrollbars", f"--user-data-dir={profile}",
                "--window-size=1280,1000", "about:blank"]
        if os.geteuid() == 0:
            argv.insert(1, "--no-sandbox")  # a root user's browser has no sandbox
        self.process = subprocess.Popen(argv, pass_fds=(3, 4), preexec_fn=into_place,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for fd in ends:
            os.close(fd)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def send(self, method, params=None, session=True):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        wanted = self.next_id
        while True:
            reply = self.receive()
            if reply.get("id") == wanted:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})

    def receive(self):
        deadline = time.monotonic() + TIMEOUT
        while b"\0" not in self.buffer:
            if time.monotonic() > deadline:
                raise RuntimeError("the browser did not answer")
            chunk = os.read(self.from_browser, 1 << 16)
            if not chunk:
                raise RuntimeError("the browser ended")
            self.buffer += chunk
        raw, self.buffer = self.buffer.split(b"\0", 1)
        message = json.loads(raw)
        if "method" in message:
            self.events.append(message)
        return message

    def wait_for(self, method):
        start = len(self.events)
        while not any(e["method"] == method for e in self.events[start:]):
            self.receive()

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise RuntimeError(f"evaluate: {result['exceptionDetails']}")
        return result["result"].get("value")

    def close(self):
        try:
            self.send("Browser.close", session=False)
        except RuntimeError:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


READ_PAGE = r"""(() => {
  const values = (row) => Array.from(row.cells).map((c) =>
      c.dataset.value !== undefined ? Number(c.dataset.value) : c.textContent);
  const table = (id) => {
    const t = document.getElementById(id);
    return t ? Array.from(t.tBodies[0].rows).map(values) : null;
  };
  return {
    bars: Array.from(document.querySelectorAll("#chart .bar")).map((b) => ({
      group: Number(b.dataset.group), value: Number(b.dataset.value),
      width: b.getBoundingClientRect().width})),
    folders: table("folders"),
    total: values(document.getElementById("total")),
    redundant: table("redundant"),
  };
})()"""

FIGURES = ["archives", "members", "members_with_copy", ("copy_bytes", "compressed"),
           ("copy_bytes", "uncompressed"), "redundant_members",
           ("reclaimable_bytes", "compressed"), ("reclaimable_bytes", "uncompressed"),
           "redundant_archives", "redundant_archive_bytes", "gone_archives", "gone_members",
           "changed_archives", "changed_members"]


def figures(group):
    return [group[f[0]][f[1]] if isinstance(f, tuple) else group[f] for f in FIGURES]


def shown(name):
    if name is None:
        return "(recorded uploads)"
    if name == "":
        return "(current folder)"
    return "".join("_" if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F else c for c in name)


def check(page, report, faults):
    def same(where, got, expected):
        if got != expected:
            faults.append(f"{where}: the page shows {got!r}, the JSON report {expected!r}")

    folders = report["folders"]
    same("bars", [(b["group"], b["value"]) for b in page["bars"]],
         [(i + 1, f["reclaimable_bytes"]["compressed"]) for i, f in enumerate(folders)])
    largest = max([b["width"] for b in page["bars"]] or [0])
    same("the largest folder has a bar to be seen", largest > 50, True)
    same("folder rows", page["folders"],
         [[shown(f["folder"])] + figures(f) for f in folders])
    same("total row", page["total"], ["total"] + figures(report["totals"]))
    same("redundant archives", page["redundant"] or [], [
        [shown(r["archive"]), shown(r["folder"]) if not r["uploads"] else shown(None), r["size"],
         r["members"], page_copies(r)] for r in report["redundant_archives"]])


def page_copies(r):
    copies = r["copies_in"]
    if copies["archive"] is not None:
        return shown(copies["archive"])
    words = "folders " if len(copies["folders"]) > 1 else "folder "
    return words + ", ".join(shown(f) for f in copies["folders"])


def main():
    page_path, report_path, outdir = sys.argv[1:4]
    with open(report_path, encoding="utf-8") as f:
        report = json.load(f)
    os.makedirs(outdir, exist_ok=True)
    faults = []
    profile = tempfile.mkdtemp(prefix="kivo-chromium-")
    browser = Browser(profile)
    try:
        targets = browser.send("Target.getTargets", session=False)["targetInfos"]
        page_target = next(t["targetId"] for t in targets if t["type"] == "page")
        browser.session = browser.send("Target.attachToTarget",
                                       {"targetId": page_target, "flatten": True},
                                       session=False)["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            browser.send(domain + ".enable")
        url = "file://" + os.path.abspath(page_path)
        browser.send("Page.navigate", {"url": url})
        browser.wait_for("Page.loadEventFired")
        page = browser.evaluate(READ_PAGE)
        check(page, report, faults)
        # A click on "members" sorts the folders by it, a second click reverses.
        order = []
        for _ in range(2):
            browser.evaluate("document.querySelectorAll('#folders th')[2].click()")
            order.append(browser.evaluate(
                "Array.from(document.querySelectorAll('#folders tbody tr'))"
                ".map((r) => Number(r.cells[2].dataset.value))"))
        members = [f["members"] for f in report["folders"]]
        if order != [sorted(members), sorted(members, reverse=True)]:
            faults.append(f"sorting by members gave {order}")
        shot = browser.send("Page.captureScreenshot", {"format": "png",
                                                       "captureBeyondViewport": True})
        with open(os.path.join(outdir, "page.png"), "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        # Without script the page still holds its chart and tables.
        browser.send("Emulation.setScriptExecutionDisabled", {"value": True})
        browser.send("Page.reload")
        browser.wait_for("Page.loadEventFired")
        browser.send("Emulation.setScriptExecutionDisabled", {"value": False})
        check(browser.evaluate(READ_PAGE), report, faults)
        for event in browser.events:
            method, params = event["method"], event.get("params", {})
            if method == "Runtime.exceptionThrown":
                faults.append(f"exception: {params['exceptionDetails']}")
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                faults.append(f"console {params['type']}: {params.get('args')}")
            elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
                faults.append(f"console error: {params['entry'].get('text')}")
            elif method == "Network.requestWillBeSent" and params["request"]["url"] != url:
                faults.append(f"network: {params['request']['url']}")
    finally:
        browser.close()
        shutil.rmtree(profile, ignore_errors=True)
    for fault in faults:
        print("FAULT " + fault)
    print(f"screenshot: {os.path.join(outdir, 'page.png')}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
