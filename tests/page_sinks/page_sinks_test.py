#!/usr/bin/env python3
"""Keeps the desktop's pages (desktop/ui) from putting text into the document as markup or
opening an address themselves.

A page shows what `tavrel --json` answered: names, messages, a guest's or a peer's text,
addresses. It builds its document only through the element maker of lib.js (`html`, `h`,
`render`), which sets every text as text; and it opens an address only by asking the program
(`call('open_url', ...)`), whose opener judges it. What may pass:

  imports   a module of the page libraries (./vendor/...) is imported by lib.js alone, and the
            message formatter (./vendor/fluent/) by words.js, which makes texts, never elements;
  elements  a tag written in a template; a value spread into props (`...${x}`) only on a
            component of the page's own (`<${Name} ...${x}>`), never on an element, where a
            member named dangerouslySetInnerHTML, href or on... would be taken as such;
  href      the text "#" alone, written in the template: the link's work is its click handler;
  src       a file of the page's own, written in the template ("logo.png");
  location  read, or its fragment set (`location.hash = ...`), which stays on the page.

Everything else that turns a text into markup, script or a place to go is a finding: innerHTML,
outerHTML, insertAdjacentHTML, document.write, dangerouslySetInnerHTML, srcdoc, a fragment or a
document parsed from a text, eval, new Function, a timer given a text, window.open, any other
assignment or call of location, an attribute that names an address or a handler set by hand, a
frame, object, embed, script, base, meta or link element or a form with an action in a
template, an element made with createElement, and an address attribute (href, src, srcset,
formaction, xlink:href, poster) holding a value or another text, or given as a prop to `h`. A
sink named by a bracketed text (`el['innerHTML']`, `window['open']`, `location['href']`) is the
same sink.

Run as `page_sinks_test.py ROOT`: the pages under ROOT pass, and each planted line of the table
below is found (each allowed line is not).
"""

import os
import re
import sys
import tempfile

PAGES = os.path.join("desktop", "ui")

VENDOR_IMPORT = re.compile(r"""\bfrom\s+['"]\./vendor/([^'"]*)['"]|\bimport\s*\(\s*['"]\./vendor/""")
VENDOR_KEPT = {"lib.js": "", "words.js": "fluent/"}

RAW_SINKS = [
    (re.compile(r"\b(innerHTML|outerHTML)\b"), "markup set from a text"),
    (re.compile(r"\binsertAdjacentHTML\b"), "markup set from a text"),
    (re.compile(r"\bdocument\s*\.\s*(write|writeln)\b"), "markup written from a text"),
    (re.compile(r"\bdangerouslySetInnerHTML\b"), "markup set from a text"),
    (re.compile(r"\bsrcdoc\b"), "a frame's document from a text"),
    (re.compile(r"\bcreateContextualFragment\b|\bDOMParser\b|\bparseHTMLUnsafe\b|\bsetHTMLUnsafe\b"),
     "markup parsed from a text"),
    (re.compile(r"(?<![\w.])eval\s*\(|\bnew\s+Function\b"), "script made from a text"),
    (re.compile(r"\bset(Timeout|Interval)\s*\(\s*['\"`]"), "script made from a text"),
    (re.compile(r"\b(window|self|globalThis|top|parent|opener)\s*\.\s*open\b|\[\s*['\"`]open['\"`]\s*\]|"
                r"(?<![\w.])open\s*\(\s*['\"`]?https?:"), "an address opened by the page"),
    (re.compile(r"\bsetAttribute(NS)?\s*\(\s*[^,]*['\"`](href|src|srcset|action|formaction|xlink:href|on\w+)['\"`]"),
     "an address or a handler set by hand"),
    (re.compile(r"\.(href|src|srcset|action|formAction)\s*=(?!=)"), "an address set by hand"),
    (re.compile(r"<\s*(iframe|frame|object|embed|script|base|meta|link)\b", re.I), "an element that loads a document or script"),
    (re.compile(r"\bcreateElement(NS)?\s*\("), "an element made round the element maker"),
    (re.compile(r"<\s*form\b[^<>]*\baction\s*=", re.I), "a form sent to an address"),
]

# Location: read anywhere; only its fragment may be set.
LOCATION_WRITE = re.compile(r"\blocation\s*(\.\s*(?!hash\b)\w+\s*)?=(?!=)|\blocation\s*\.\s*(assign|replace|reload)\s*\(|"
                            r"\blocation\s*\[")

ADDRESS_ATTRIBUTE = re.compile(r"(?<![\w-])(href|src|srcset|formaction|xlink:href|poster)\s*=\s*(\$\{|\"[^\"]*\"|'[^']*')", re.I)
# The same attribute as a member of the props handed to the element maker (`h('a', { href: x })`).
ADDRESS_PROP = re.compile(r"(?:^|[{,])\s*['\"]?(href|src|srcset|formAction|formaction|poster)['\"]?\s*:(?!:)")
OWN_FILE = re.compile(r"[\"'][A-Za-z0-9_-]+\.(png|svg)[\"']$")
ELEMENT_SPREAD = re.compile(r"<\s*[a-z][\w-]*\b[^<>]*\.\.\.\s*\$\{")


def code_of(line):
    """The line without a trailing // comment (not inside an address such as "https://")."""
    return re.sub(r"(?<![:'\"`])//.*$", "", line)


def line_findings(rel, number, line):
    code = code_of(line)
    where = f"{rel}:{number}: {line.strip()}"
    name = os.path.basename(rel)
    for match in VENDOR_IMPORT.finditer(code):
        kept = VENDOR_KEPT.get(name)
        if kept is None or not (match.group(1) or "").startswith(kept):
            yield "imports", where + "  (import the page libraries through lib.js: its element maker sets text as text)"
    for pattern, why in RAW_SINKS:
        if pattern.search(code):
            yield "sinks", f"{where}  ({why}: build elements with html`...` from lib.js, open addresses with call('open_url'))"
    if LOCATION_WRITE.search(code):
        yield "location", where + "  (the page goes nowhere itself: ask the program to open an address)"
    for match in ADDRESS_ATTRIBUTE.finditer(code):
        attribute, value = match.group(1).lower(), match.group(2)
        if attribute == "href" and value in ('"#"', "'#'"):
            continue
        if attribute == "src" and OWN_FILE.match(value):
            continue
        yield "addresses", where + f"  ({attribute} holds only \"#\" or a file of the page's own: open an address with call('open_url'))"
    if ADDRESS_PROP.search(code):
        yield "addresses", where + "  (an address prop: open an address with call('open_url'))"
    if ELEMENT_SPREAD.search(code):
        yield "elements", where + "  (spread props only into a component of the page's own, never into an element)"


def page_files(root):
    top = os.path.join(root, PAGES)
    for name in sorted(os.listdir(top)):
        if name.endswith((".js", ".mjs")):
            yield os.path.join(PAGES, name)


def findings(root):
    for rel in page_files(root):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                yield from line_findings(rel, number, line)


# Planted lines the check must find, each with the road it names, and allowed ones it must pass.
PLANTED = [
    ("site.js", "box.innerHTML = `<b>${vm.name}</b>`;", "sinks"),
    ("site.js", "row.outerHTML = text;", "sinks"),
    ("site.js", "list.insertAdjacentHTML('beforeend', item.message);", "sinks"),
    ("site.js", "document.write(answer.notes);", "sinks"),
    ("site.js", "html`<div dangerouslySetInnerHTML=${{ __html: notes }} />`", "sinks"),
    ("site.js", "html`<div srcdoc=${page} />`", "sinks"),
    ("site.js", "const doc = new DOMParser().parseFromString(text, 'text/html');", "sinks"),
    ("site.js", "document.createRange().createContextualFragment(text);", "sinks"),
    ("site.js", "eval(answer.script);", "sinks"),
    ("site.js", "const f = new Function('x', body);", "sinks"),
    ("site.js", "setTimeout('refresh()', 10);", "sinks"),
    ("site.js", "window.open(vm.url);", "sinks"),
    ("site.js", "link.setAttribute('href', vm.url);", "sinks"),
    ("site.js", "el.setAttribute(\"onclick\", handler);", "sinks"),
    ("site.js", "img.src = task.picture;", "sinks"),
    ("site.js", "a.href = vm.url;", "sinks"),
    ("site.js", "html`<iframe src=\"frame.html\"></iframe>`", "sinks"),
    ("site.js", "html`<meta http-equiv=\"refresh\" content=${wait} />`", "sinks"),
    ("site.js", "html`<form class=\"card\" action=${portal}>`", "sinks"),
    ("site.js", "location.href = vm.url;", "location"),
    ("site.js", "window.location = vm.url;", "location"),
    ("site.js", "location.assign(vm.url);", "location"),
    ("site.js", "location.replace(vm.url);", "location"),
    ("site.js", "html`<a href=${vm.url}>${t('site.open')}</a>`", "addresses"),
    ("site.js", "html`<a href=\"javascript:void(0)\">x</a>`", "addresses"),
    ("site.js", "html`<a href=\"https://portal.example\">x</a>`", "addresses"),
    ("site.js", "html`<img src=${person.avatar} alt=\"\" />`", "addresses"),
    ("site.js", "html`<img src=\"https://cdn.example/logo.png\" />`", "addresses"),
    ("site.js", "html`<div ...${record}>x</div>`", "elements"),
    ("site.js", "el['innerHTML'] = text;", "sinks"),
    ("site.js", "Object.assign(box, { innerHTML: text });", "sinks"),
    ("site.js", "self.open(vm.url);", "sinks"),
    ("site.js", "globalThis.open(vm.url);", "sinks"),
    ("site.js", "window['open'](vm.url);", "sinks"),
    ("site.js", "document.createElement('script');", "sinks"),
    ("site.js", "location['href'] = vm.url;", "location"),
    ("site.js", "h('a', { href: vm.url }, t('site.open'))", "addresses"),
    ("site.js", "render(h('img', { 'src': person.avatar }), box);", "addresses"),
    ("site.js", "import { h } from './vendor/preact/preact.js';", "imports"),
    ("site.js", "import htm from './vendor/htm/htm.js';", "imports"),
    ("words.js", "import { render } from './vendor/preact/preact.js';", "imports"),
]

ALLOWED = [
    ("lib.js", "import { h as rawH, render, Fragment } from './vendor/preact/preact.js';"),
    ("words.js", "import { FluentBundle } from './vendor/fluent/index.js';"),
    ("site.js", "html`<a href=\"#\" onClick=${(e) => { e.preventDefault(); call('open_url', { url }); }}>x</a>`"),
    ("site.js", "html`<img src=\"logo.png\" alt=\"\" />`"),
    ("site.js", "html`<form class=\"field\" onSubmit=${submit}>`"),
    ("site.js", "html`<${FixButton} app=${app} action=${action} data=${data} />`"),
    ("site.js", "html`<${Shown} key=${v.seq} ...${v.props} />`"),
    ("site.js", "const bare = () => `${location.pathname}${location.search}`;"),
    ("site.js", "if (location.hash === route) history.replaceState(null, '', bare());"),
    ("site.js", "location.hash = route;"),
    ("site.js", "// Opens https://example.com only through the program."),
    ("site.js", "return url.href;"),
    ("site.js", "m.style.left = `${at.left}px`;"),
    ("site.js", "document.body.textContent = '';"),
    ("site.js", "onClick=${() => open('recreate')}"),
    ("site.js", "const where = ok ? href : null;"),
]


def self_test():
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        os.makedirs(os.path.join(scratch, PAGES))
        for name, line, road in PLANTED:
            roads = {r for r, _ in line_findings(os.path.join(PAGES, name), 1, line)}
            if road not in roads:
                failures.append(f"self-test: the planted line of {name} is not found as {road}: {line}")
        for name, line in ALLOWED:
            found = list(line_findings(os.path.join(PAGES, name), 1, line))
            if found:
                failures.append(f"self-test: an allowed line of {name} is refused ({found[0][0]}): {line}")
        # The walk itself reads a planted page file.
        with open(os.path.join(scratch, PAGES, "planted.js"), "w", encoding="utf-8") as f:
            f.write("export const x = 1;\nbox.innerHTML = text;\n")
        if [r for r, _ in findings(scratch)] != ["sinks"]:
            failures.append("self-test: a page file holding innerHTML is not found by the walk")
    return failures


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    failures = self_test()
    for failure in failures:
        print(failure)
    found = list(findings(root))
    for road, item in found:
        print(f"{road}: {item}")
    return 1 if failures or found else 0


if __name__ == "__main__":
    sys.exit(main())
