"""The floor of the guest copy bench: the same bytes written into the guest by a plain loop of
guest-file-write calls, in blocks of the same size, through libvirt's API (Debian's
python3-libvirt), or through virsh's interactive shell with --shell.

    agent_floor.py DOMAIN LOCAL_FILE GUEST_FILE BLOCK_BYTES [--shell]

Prints the seconds the writes took (open and close included)."""

import base64
import json
import subprocess
import sys
import time


def write_blocks(send, local, guest, block):
    """Opens the guest file, writes the local file's blocks in order and closes it."""
    handle = send({"execute": "guest-file-open", "arguments": {"path": guest, "mode": "wb"}})
    with open(local, "rb") as f:
        for data in iter(lambda: f.read(block), b""):
            written = send({"execute": "guest-file-write",
                            "arguments": {"handle": handle, "buf-b64": base64.b64encode(data).decode()}})
            if written["count"] != len(data):
                raise SystemExit("short write")
    send({"execute": "guest-file-close", "arguments": {"handle": handle}})


def api_copy(domain, local, guest, block):
    import libvirt
    import libvirt_qemu

    conn = libvirt.open("qemu:///session")
    dom = conn.lookupByName(domain)

    def send(message):
        return json.loads(libvirt_qemu.qemuAgentCommand(dom, json.dumps(message), 30, 0))["return"]

    start = time.monotonic()
    write_blocks(send, local, guest, block)
    return time.monotonic() - start


def shell_copy(domain, local, guest, block):
    start = time.monotonic()
    shell = subprocess.Popen(["virsh", "-c", "qemu:///session"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                             env={"LC_ALL": "C", "TERM": "dumb", "PATH": "/usr/bin:/bin"})

    def send(message):
        shell.stdin.write("qemu-agent-command %s '%s'\necho tavrel-mark\n" % (domain, json.dumps(message)))
        shell.stdin.flush()
        answer = None
        for line in shell.stdout:
            line = line.strip()
            while line.startswith(("virsh #", "virsh >")):
                line = line[7:].strip()
            if line == "tavrel-mark":
                break
            # The first whole JSON object of the line: a prompt or a window of the echoed command
            # may stand around it.
            at = line.find('{"return"')
            if answer is None and at >= 0:
                answer, _ = json.JSONDecoder().raw_decode(line[at:])
        if answer is None:
            raise SystemExit("no answer from virsh's shell")
        return answer["return"]

    write_blocks(send, local, guest, block)
    shell.stdin.close()
    shell.wait()
    return time.monotonic() - start


def main(argv):
    if len(argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    domain, local, guest, block = argv[1], argv[2], argv[3], int(argv[4])
    took = shell_copy(domain, local, guest, block) if "--shell" in argv[5:] else api_copy(domain, local, guest, block)
    print("%.3f" % took)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
