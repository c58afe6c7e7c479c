"""The guest agent behind the fake virsh: guest-ping, guest-network-get-interfaces, guest-exec
(the PowerShell script decoded from -EncodedCommand, answered by rule and recorded) and
guest-exec-status. Rules: a JSON list of {"marker", "answer", "times"?}; the first rule whose
marker the script holds and whose times are not used up answers; no rule answers an empty output.
"""
import base64
import json
import os
import shlex
import sys

DIR = os.environ["FAKE_VIRSH_DIR"]


def load(name, default):
    path = os.path.join(DIR, name)
    if not os.path.exists(path):
        return default
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def save(name, value):
    with open(os.path.join(DIR, name), "w", encoding="utf-8") as f:
        json.dump(value, f)


def answer_script(script):
    rules = load("guest-rules.json", [])
    for rule in rules:
        if rule["marker"] in script and rule.get("times", 1) != 0:
            if "times" in rule:
                rule["times"] -= 1
            save("guest-rules.json", rules)
            return rule["answer"]
    return ""


def handle(message):
    command = json.loads(message)
    execute = command.get("execute")
    if execute == "guest-ping":
        return {"return": {}}
    if execute == "guest-network-get-interfaces":
        return {"return": []}
    if execute == "guest-exec":
        args = command["arguments"]["arg"]
        script = base64.b64decode(args[args.index("-EncodedCommand") + 1]).decode("utf-16-le")
        data = command["arguments"].get("input-data")
        stdin = base64.b64decode(data).decode("utf-8") if data else None
        with open(os.path.join(DIR, "guest.log"), "a", encoding="utf-8") as log:
            log.write(json.dumps({"script": script, "input": stdin}) + "\n")
        pid = load("guest-pid.json", 100) + 1
        save("guest-pid.json", pid)
        with open(os.path.join(DIR, "exec-%d.out" % pid), "w", encoding="utf-8") as out:
            out.write(answer_script(script))
        return {"return": {"pid": pid}}
    if execute == "guest-exec-status":
        pid = command["arguments"]["pid"]
        with open(os.path.join(DIR, "exec-%d.out" % pid), encoding="utf-8") as out:
            text = out.read()
        data = base64.b64encode(text.encode("utf-8")).decode("ascii")
        return {"return": {"exited": True, "exitcode": 0, "out-data": data}}
    return None


def main():
    if sys.argv[1] == "--stdin":
        words = shlex.split(sys.stdin.read())
        message = words[2]
    else:
        message = sys.argv[2]
    answer = handle(message)
    if answer is None:
        sys.exit(1)
    print(json.dumps(answer))


main()
