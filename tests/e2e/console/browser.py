#!/usr/bin/python3
"""The web console as its owner uses it, in Debian's chromium driven headless through selenium.

    browser.py <base url> <owner key> <database key> <work directory>

Against a running server: signs in (first with a wrong key, whose failure text must show),
declares a property, creates two items and an edge, finds one by a property condition, edits
it, uploads and downloads a file, sees an item made by another client appear in the live view,
finds a type that no declaration names, and locks, after which neither key is anywhere the page
or its storage could reach. The main pages must fit 360 px without scrolling sideways. With
QUARN_CONSOLE_SCREENSHOTS set to a directory, writes the main pages there as PNG files.
"""
import hashlib
import json
import os
import pathlib
import sys
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as seen
from selenium.webdriver.support.ui import Select, WebDriverWait

BASE, OWNER, KEY, WORK = sys.argv[1], sys.argv[2], sys.argv[3], pathlib.Path(sys.argv[4])
SHOTS = os.environ.get("QUARN_CONSOLE_SCREENSHOTS")
WAIT = 30  # seconds: generous on a loaded machine


def api(route, payload, key=KEY):
    """A request of another client, beside the browser."""
    body = json.dumps({"auth": {"type": "ClientAuth", "databaseKey": key}, "payload": payload})
    request = urllib.request.Request(f"{BASE}/v3/{OWNER}/{route}", data=body.encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=WAIT) as answer:
        return json.loads(answer.read())


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--window-size=1280,900", "--disable-gpu",
                     "--disable-dev-shm-usage", "--no-first-run", "--lang=en-GB"):
        options.add_argument(argument)
    if os.geteuid() == 0:  # chromium refuses to run as root inside its sandbox
        options.add_argument("--no-sandbox")
    options.add_argument(f"--user-data-dir={WORK / 'profile'}")
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": str(WORK / "downloads")})
    return driver


driver = browser()
wait = WebDriverWait(driver, WAIT)


def find(css):
    return wait.until(seen.visibility_of_element_located((By.CSS_SELECTOR, css)))


def text_appears(css, text):
    wait.until(seen.text_to_be_present_in_element((By.CSS_SELECTOR, css), text))


def fill(css, value):
    element = find(css)
    element.clear()
    element.send_keys(value)
    return element


def click(xpath):
    wait.until(seen.element_to_be_clickable((By.XPATH, xpath))).click()


def go(hash_path):
    driver.execute_script("location.hash = arguments[0]", hash_path)


def on_a_phone(name):
    """The page fits 360 px without scrolling sideways (a wide table scrolls in its own box)."""
    driver.set_window_size(360, 800)
    wait.until(lambda d: d.execute_script("return innerWidth") <= 360)
    overflow = driver.execute_script(
        "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
    assert overflow <= 0, f"the {name} page is {overflow} px too wide at 360 px"
    shot(f"{name}-phone")
    driver.set_window_size(1280, 900)


def shot(name):
    if SHOTS:
        driver.save_screenshot(str(pathlib.Path(SHOTS) / f"{name}.png"))


def sign_in(key):
    fill("#owner-key", OWNER)
    fill("#database-key", key)
    click("//button[text()='Sign in']")


def open_item_page_of_new(type_name):
    go("#/")
    fill("#new-type", type_name)
    click("//button[text()='Create item']")
    wait.until(lambda d: d.execute_script("return location.hash").startswith("#/item/"))
    find("#p-title")
    return driver.execute_script("return decodeURIComponent(location.hash.slice(7))")


def keys_reachable():
    """Where the page could reach either key: storage, cookies, the document, the inputs, the
    window's own properties; and whether the session module holds credentials."""
    return driver.execute_async_script("""
        const [owner, key, done] = arguments;
        const found = [];
        const holds = (text) =>
          typeof text === "string" && (text.includes(owner) || text.includes(key));
        for (const name of ["localStorage", "sessionStorage"]) {
          if (window[name].length) found.push(`${name} holds ${window[name].length} entries`);
        }
        if (document.cookie) found.push("cookies: " + document.cookie);
        if (holds(document.documentElement.outerHTML)) found.push("the document");
        for (const input of document.querySelectorAll("input")) {
          if (holds(input.value)) found.push("input " + input.id);
        }
        for (const name of Object.getOwnPropertyNames(window)) {
          let value;
          try { value = window[name]; } catch { continue; }
          if (holds(value)) found.push("window." + name);
          else if (value && typeof value === "object" && !(value instanceof Node)
                   && value !== window) {
            try { if (holds(JSON.stringify(value))) found.push("window." + name); } catch {}
          }
        }
        import("./session.js").then((session) => done({found, signedIn: session.signedIn()}));
    """, OWNER, KEY)


try:
    # Another client makes the database first, so that a wrong key has one to fail on, with an
    # item of a type that no declaration names.
    api("create_item", {"type": "Receipt"})
    driver.get(f"{BASE}/console/")
    shot("sign-in")

    sign_in("ff" * 32)
    text_appears("[role=alert]", "Database access error")
    sign_in(KEY)
    find("#lock")
    # Signed in, the keys are in the session module's memory and nowhere else.
    reach = keys_reachable()
    assert reach == {"found": [], "signedIn": True}, reach

    # Declare a property.
    go("#/schema")
    fill("#schema-type", "Note")
    fill("#schema-name", "title")
    Select(find("#schema-value-type")).select_by_visible_text("Text")
    click("//button[text()='Declare']")
    text_appears("main table", "title")
    shot("schema")

    # Two items, and an edge from the first to the second.
    first = open_item_page_of_new("Note")
    fill("#p-title", "Shopping list")
    click("//button[text()='Save']")
    wait.until(lambda d: api("get_item", first)[0].get("title") == "Shopping list")
    second = open_item_page_of_new("Note")
    fill("#p-title", "Dentist appointment")
    click("//button[text()='Save']")
    wait.until(lambda d: api("get_item", second)[0].get("title") == "Dentist appointment")

    go(f"#/item/{first}")
    fill("#edge-name", "mentions")
    fill("#edge-target", second)
    click("//button[text()='Link']")
    text_appears("main table", second)
    edges = api("get_edges", {"item": first, "direction": "Outgoing", "expandItems": False})
    assert edges == [{"item": {"id": second}, "name": "mentions"}], edges
    shot("item")
    on_a_phone("item")

    # Find the second by its title.
    go("#/type/Note")
    find("#f-deleted")
    click("//button[text()='Add condition']")
    Select(find("[aria-label='Condition 1 property']")).select_by_visible_text("title")
    fill("[aria-label='Condition 1 value']", "Dentist appointment")
    click("//button[text()='Search']")
    wait.until(lambda d: second in find("main table").text
               and first not in find("main table").text)
    shot("search")
    on_a_phone("search")

    # Edit it from the search's result.
    click(f"//a[text()='{second}']")
    fill("#p-title", "Dentist on Tuesday")
    click("//button[text()='Save']")
    wait.until(lambda d: api("get_item", second)[0].get("title") == "Dentist on Tuesday")
    wait.until(lambda d: find("#p-title").get_attribute("value") == "Dentist on Tuesday")

    # Upload a file and download it again.
    content = b"The console's file, stored encrypted.\n"
    digest = hashlib.sha256(content).hexdigest()
    upload = WORK / "upload.txt"
    upload.write_bytes(content)
    go("#/files")
    find("#file-upload").send_keys(str(upload))
    click("//button[text()='Upload']")
    text_appears("main table", digest)
    click("//button[text()='Download']")
    text_appears(".done", f"Downloaded {len(content)} bytes")
    downloaded = WORK / "downloads" / f"{digest[:16]}.bin"
    wait.until(lambda d: downloaded.exists() and downloaded.read_bytes() == content)
    shot("files")

    # A change by another client shows without a reload.
    go("#/live")
    text_appears("main h2", "Live changes")
    driver.execute_script("window.notReloaded = true")
    other = api("create_item", {"type": "Note", "title": "From another client"})
    text_appears("main table", other)
    assert driver.execute_script("return window.notReloaded") is True
    shot("live")
    go("#/")
    text_appears("main table", "Note")
    # A type no declaration names is listed by the server's count of the items' types.
    text_appears("main table", "Receipt")
    shot("items")
    on_a_phone("items")

    # Lock: the keys are gone from everything the page reaches.
    click("//button[text()='Lock']")
    find("#owner-key")
    assert not driver.find_element(By.ID, "nav").is_displayed()
    reach = keys_reachable()
    assert reach == {"found": [], "signedIn": False}, reach
    go("#/schema")
    find("#owner-key")
    logs = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"
            and "status of 500" not in entry["message"]]  # the wrong key's answer
    assert logs == [], logs
    print("the console's flow passed")
except Exception:
    # What the page showed, for the test's report.
    print("The page at", driver.current_url, "showed:")
    print(driver.find_element(By.TAG_NAME, "body").text)
    print("Its console:", driver.get_log("browser"))
    driver.save_screenshot(str(WORK / "failure.png"))
    raise
finally:
    driver.quit()
