#!/usr/bin/env python3
# The baseline of the docs text benchmark: the page on standard input read with html.parser,
# its text kept outside script and style, block ends as line breaks.
import sys
from html.parser import HTMLParser

BLOCKS = {"p", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "table", "blockquote", "div", "br", "li", "pre"}


class Text(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.skip = 0
        self.parts = []

    def handle_starttag(self, tag, attrs):
        if tag in ("script", "style"):
            self.skip += 1
        elif tag in BLOCKS:
            self.parts.append("\n")

    def handle_endtag(self, tag):
        if tag in ("script", "style"):
            self.skip = max(0, self.skip - 1)
        elif tag in BLOCKS:
            self.parts.append("\n")

    def handle_data(self, data):
        if not self.skip:
            self.parts.append(data)


reader = Text()
reader.feed(sys.stdin.buffer.read().decode("utf-8", "replace"))
reader.close()
text = "\n".join(line.strip() for line in "".join(reader.parts).splitlines() if line.strip())
sys.stdout.write(text + "\n")
