#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The service publishing to a real broker: Debian's mosquitto on 127.0.0.1
with a free port and a configuration of the test's own, the service a real
process on the virtual device (the helpers of tests/service), and
mosquitto_sub as the subscriber. A hang and a wake are also run against
aedes (Node-RED's broker), installed from tests/mqtt/aedes's lock file with
npm into --aedes-dir.

Prints "N passed, N failed" at the end.
"""

import argparse
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "service"))
from test_service import Failure, Run, run_groups, wait_for  # noqa: E402

NODE = "test-panel"
BASE = f"rs232-phone-home/{NODE}"
HERE = os.path.dirname(os.path.abspath(__file__))
CHANNELS = [("fire", "smoke"), ("flood", "moisture"), ("intrusion", "opening")]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """One mosquitto of the test's own; stopped by its pid only."""

    def __init__(self, program, work, users=None, acl=None):
        self.program = program
        self.port = free_port()
        self.conf = os.path.join(work, "mosquitto.conf")
        self.log_path = os.path.join(work, "mosquitto.log")
        self.acl = acl
        self.write_conf(self.configuration(work, users))
        self.proc = None
        self.start()

    def configuration(self, work, users):
        lines = [f"listener {self.port} 127.0.0.1", "persistence false", "log_dest stderr"]
        if users:
            passwords = os.path.join(work, "passwords")
            for i, (user, password) in enumerate(users.items()):
                subprocess.run(["mosquitto_passwd", "-b"] + (["-c"] if i == 0 else []) + [passwords, user, password],
                               check=True, capture_output=True)
            # mosquitto started as root reads it as its own user.
            os.chmod(passwords, 0o644)
            lines += ["allow_anonymous false", f"password_file {passwords}"]
        if self.acl:
            with open(os.path.join(work, "acl"), "w") as f:
                f.write(self.acl)
            os.chmod(os.path.join(work, "acl"), 0o644)
            lines.append(f"acl_file {os.path.join(work, 'acl')}")
        else:
            lines.append("allow_anonymous true")
        return lines

    def write_conf(self, lines):
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    def command(self):
        return [self.program, "-c", self.conf]

    def start(self):
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=log, stderr=log)

        def listening():
            if self.proc.poll() is not None:
                raise Failure(f"the broker ended with {self.proc.returncode}: {open(self.log_path).read()[-500:]}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return True, ""
            except OSError as e:
                return False, str(e)
        wait_for("the broker listens", listening)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def url(self, user=None):
        return f"mqtt://{user + '@' if user else ''}127.0.0.1:{self.port}"


def install_aedes(folder):
    """aedes as tests/mqtt/aedes/package-lock.json has it, installed into folder once per lock; the broker script."""
    npm, node = shutil.which("npm"), shutil.which("node")
    major = subprocess.run([node, "-p", "process.versions.node.split('.')[0]"], capture_output=True,
                           text=True).stdout.strip() if node else ""
    if not npm or not major.isdigit() or int(major) < 20:
        raise Failure(f"aedes needs Node.js 20 or later with npm: node {major or 'not found'}, npm {npm}")
    os.makedirs(folder, exist_ok=True)
    for name in ("package.json", "package-lock.json", "broker.mjs"):
        shutil.copy(os.path.join(HERE, "aedes", name), folder)
    with open(os.path.join(folder, "package-lock.json")) as f:
        lock = f.read()
    stamp = os.path.join(folder, "node_modules", "installed-lock")
    if not os.path.exists(stamp) or open(stamp).read() != lock:
        done = subprocess.run([npm, "ci", "--ignore-scripts", "--no-audit", "--no-fund"], cwd=folder,
                              capture_output=True, text=True, timeout=240)
        if done.returncode != 0:
            raise Failure(f"npm ci of aedes failed: {done.stderr[-600:]}")
        with open(stamp, "w") as f:
            f.write(lock)
    return node, os.path.join(folder, "broker.mjs")


class AedesBroker(Broker):
    """aedes on 127.0.0.1, anonymous, in memory."""

    def __init__(self, folder, work):
        self.node, self.script = install_aedes(folder)
        super().__init__(None, work)

    def command(self):
        return [self.node, self.script, str(self.port)]


def openssl(work, *args):
    done = subprocess.run(["openssl", *args], cwd=work, capture_output=True, text=True)
    if done.returncode != 0:
        raise Failure(f"openssl {args[0]}: {done.stderr[-400:]}")


class Pki:
    """A private CA of the test's own, another CA, and broker certificates from the first: one for localhost, one
    for another name, one that expired in 2020."""

    def __init__(self, work):
        self.dir = os.path.join(work, "pki")
        os.mkdir(self.dir, 0o755)
        for ca in ("ca", "other-ca"):
            openssl(self.dir, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", f"{ca}.key", "-out", f"{ca}.pem", "-days", "2", "-subj", f"/CN=Test {ca}")
        # openssl ca, for the dates of the expired one.
        with open(os.path.join(self.dir, "ca.cnf"), "w") as f:
            f.write("[ca]\ndefault_ca = test\n[test]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
                    "default_md = sha256\npolicy = any\nunique_subject = no\ncopy_extensions = copy\n"
                    "[any]\ncommonName = supplied\n")
        open(os.path.join(self.dir, "index.txt"), "w").close()
        with open(os.path.join(self.dir, "serial"), "w") as f:
            f.write("01\n")
        self.ca = os.path.join(self.dir, "ca.pem")
        self.other_ca = os.path.join(self.dir, "other-ca.pem")
        self.good = self.server("good", "localhost")
        self.elsewhere = self.server("elsewhere", "elsewhere.example")
        self.expired = self.server("expired", "localhost", ["-startdate", "20200101000000Z",
                                                            "-enddate", "20200102000000Z"])

    def server(self, name, dns, dates=("-days", "2")):
        openssl(self.dir, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={dns}",
                "-addext", f"subjectAltName=DNS:{dns}")
        openssl(self.dir, "ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key",
                "-in", f"{name}.csr", "-out", f"{name}.pem", "-notext", *dates)
        # mosquitto started as root reads them as its own user.
        for f in (f"{name}.key", f"{name}.pem"):
            os.chmod(os.path.join(self.dir, f), 0o644)
        return os.path.join(self.dir, f"{name}.pem"), os.path.join(self.dir, f"{name}.key")


class TlsBroker(Broker):
    """mosquitto with a TLS listener for each of certs {name: (cert, key)}, and a plain one unless ports {name: port}
    says otherwise; the ports are in self.ports."""

    def __init__(self, program, work, certs, ports=None):
        self.ports = ports or {name: free_port() for name in list(certs) + ["plain"]}
        self.certs = certs
        super().__init__(program, work)

    def configuration(self, work, users):
        self.port = next(iter(self.ports.values()))  # the one waited for
        lines = ["persistence false", "log_dest stderr", "allow_anonymous true"]
        for name, port in self.ports.items():
            lines.append(f"listener {port} 127.0.0.1")
            if name in self.certs:
                cert, key = self.certs[name]
                lines += [f"certfile {cert}", f"keyfile {key}"]
        return lines


class Subscriber:
    """mosquitto_sub on everything the panel publishes: (retained, topic, payload, arrival) per message."""

    def __init__(self, broker, work, name="sub", user=None, password=None):
        self.path = os.path.join(work, f"{name}.out")
        command = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-F", "%r %t %p",
                   "-t", "rs232-phone-home/#", "-t", "homeassistant/#"]
        if user:
            command += ["-u", user, "-P", password]
        self.out = open(self.path, "w")
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT,
                                     text=True, bufsize=1)

    def messages(self):
        with open(self.path, errors="replace") as f:
            lines = f.read().splitlines()
        out = []
        for line in lines:
            parts = line.split(" ", 2)
            if len(parts) == 3:
                out.append((parts[0] == "1", parts[1], parts[2]))
        return out

    def latest(self, topic):
        got = [m for m in self.messages() if m[1] == topic]
        return got[-1] if got else None

    def wait(self, what, topic, payload, retained=None, timeout=5.0):
        def probe():
            m = self.latest(topic)
            ok = m is not None and m[2] == payload and (retained is None or m[0] == retained)
            return ok, f"last on {topic}: {m}"
        wait_for(what, probe, timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)
        self.out.close()


class Setup:
    def __init__(self, args, name, users=None, broker=True, acl=None):
        self.run = Run(args, name)
        if broker == "aedes":
            self.broker = AedesBroker(args.aedes_dir, self.run.work)
        else:
            self.broker = Broker(args.mosquitto, self.run.work, users, acl) if broker else None
        self.subscribers = []
        self.extra = []  # brokers and sockets of the group's own, stopped or closed with it

    def subscribe(self, **kwargs):
        s = Subscriber(self.broker, self.run.work, f"sub{len(self.subscribers)}", **kwargs)
        self.subscribers.append(s)
        return s

    def service(self, *options, user=None):
        self.run.service("--mqtt", self.broker.url(user), "--mqtt-node", NODE, *options)


    def stop(self, keep):
        for s in self.subscribers:
            s.stop()
        if keep and self.broker:
            print(f"    broker: {open(self.broker.log_path).read()[-800:]}")
        for thing in self.extra + ([self.broker] if self.broker else []):
            if isinstance(thing, Broker):
                thing.stop()
            else:
                thing.close()
        self.run.stop(keep)


def discovery_and_states(t):
    """Configs, availability and states are retained for a late subscriber; CTS high is ON within a tick."""
    early = t.subscribe()
    t.service()
    # Published last on connecting: everything is at the broker once it arrives.
    early.wait("armed", f"{BASE}/notifications", "armed")
    late = t.subscribe()
    for channel, device_class in CHANNELS:
        topic = f"homeassistant/binary_sensor/{NODE}/{channel}/config"
        wait_for(f"{channel} config", lambda: (late.latest(topic) is not None, "none yet"))
        retained, _, payload = late.latest(topic)
        config = json.loads(payload)
        expected = {"device_class": device_class, "state_topic": f"{BASE}/{channel}", "payload_on": "ON",
                    "payload_off": "OFF", "availability_mode": "all",
                    "availability": [{"topic": f"{BASE}/availability", "payload_available": "online",
                                      "payload_not_available": "offline"},
                                     {"topic": f"{BASE}/{channel}/availability", "payload_available": "online",
                                      "payload_not_available": "offline"}]}
        if not retained or {k: config.get(k) for k in expected} != expected:
            raise Failure(f"{channel} config (retained {retained}): {config}")
        if config["device"]["sw_version"] == "" or not config["device"]["identifiers"]:
            raise Failure(f"device block: {config['device']}")
        late.wait(f"{channel} state", f"{BASE}/{channel}", "OFF", retained=True)
        # A pseudo-terminal has no driver to doubt: every channel is available.
        late.wait(f"{channel} available", f"{BASE}/{channel}/availability", "online", retained=True)
    if len({json.loads(late.latest(f"homeassistant/binary_sensor/{NODE}/{c}/config")[2])["unique_id"]
            for c, _ in CHANNELS}) != 3:
        raise Failure("unique_id must differ per channel")
    late.wait("online", f"{BASE}/availability", "online", retained=True)
    late.wait("armed", f"{BASE}/notifications", "armed", retained=True)

    t0 = time.monotonic()
    t.run.ask("cts 1")
    late.wait("fire ON", f"{BASE}/fire", "ON", retained=False, timeout=2.0)
    took = time.monotonic() - t0
    if took > 0.5:
        raise Failure(f"fire ON took {took:.2f} s: more than a tick plus delivery")
    wait_for("lines JSON", lambda: (late.latest(f"{BASE}/lines") is not None
                                    and json.loads(late.latest(f"{BASE}/lines")[2]).get("cts") is True,
                                    str(late.latest(f"{BASE}/lines"))))
    lines = json.loads(late.latest(f"{BASE}/lines")[2])
    if sorted(lines) != ["cts", "dcd", "dsr", "dtr", "rts"]:
        raise Failure(f"lines: {lines}")

    def alarm_event():
        for _, topic, payload in late.messages():
            if topic == f"{BASE}/event":
                e = json.loads(payload)
                if e.get("event") == "alarm" and e.get("channel") == "fire" and e["details"].get("line") == "CTS":
                    return True, ""
        return False, "no alarm event"
    wait_for("the alarm as an event", alarm_event)

    # An orderly stop says offline itself, retained.
    if t.run.terminate() != 0:
        raise Failure("SIGTERM: exit status not 0")
    late.wait("offline on SIGTERM", f"{BASE}/availability", "offline", timeout=3.0)
    again = t.subscribe()
    again.wait("offline retained", f"{BASE}/availability", "offline", retained=True)


def normally_closed(t):
    """Normally-closed channels publish the alarm, not the line: a cut wire is ON, a closed contact OFF, a short
    opening one event; lines stays raw and Home Assistant's configs stay as they are."""
    sub = t.subscribe()
    t.service("--normally-closed", "flood,intrusion")
    sub.wait("armed", f"{BASE}/notifications", "armed")
    # All inputs low at start: both contacts read as cut wires, fire as quiet.
    for channel, state in (("fire", "OFF"), ("flood", "ON"), ("intrusion", "ON")):
        sub.wait(f"{channel} {state} with the inputs low", f"{BASE}/{channel}", state)
    for command, channel, state, line, level in (("dsr 1", "flood", "OFF", "dsr", True),
                                                 ("dcd 1", "intrusion", "OFF", "dcd", True),
                                                 ("cts 1", "fire", "ON", "cts", True),
                                                 ("dsr 0", "flood", "ON", "dsr", False)):
        t.run.ask(command)
        sub.wait(f"{channel} {state} after {command}", f"{BASE}/{channel}", state)
        wait_for(f"lines.{line} {level} after {command}",
                 lambda: (json.loads(sub.latest(f"{BASE}/lines")[2]).get(line) is level,
                          str(sub.latest(f"{BASE}/lines"))))
    config = json.loads(sub.latest(f"homeassistant/binary_sensor/{NODE}/flood/config")[2])
    if config.get("device_class") != "moisture" or config.get("payload_on") != "ON":
        raise Failure(f"the flood config changed: {config}")

    def flood_alarms():
        return sum(1 for _, topic, payload in sub.messages() if topic == f"{BASE}/event"
                   and json.loads(payload).get("event") == "alarm" and json.loads(payload).get("channel") == "flood")
    before = flood_alarms()
    t.run.ask("dsr 1")
    sub.wait("flood OFF with its contact closed", f"{BASE}/flood", "OFF")
    t.run.ask("pulse dsr 20")  # the contact opens for 20 ms
    wait_for("the short opening as one flood alarm", lambda: (flood_alarms() == before + 1, f"{flood_alarms()}"))
    sub.wait("flood OFF again", f"{BASE}/flood", "OFF")


def last_will(t):
    """A hung service goes offline (keep-alive 5 s; the broker takes 1.5 of them plus its own check period), online
    again when it wakes, and a subscriber that stayed gets the states and configs again; SIGKILL: offline at once."""
    t.service("--mqtt-keepalive", "5")
    t.run.wait_log("connected", "event=mqtt-connected")
    sub = t.subscribe()
    sub.wait("online", f"{BASE}/availability", "online")
    t.run.proc.send_signal(signal.SIGSTOP)
    try:
        sub.wait("offline from the last will", f"{BASE}/availability", "offline", timeout=5 * 3)
    finally:
        t.run.proc.send_signal(signal.SIGCONT)
    will = len(sub.messages())
    sub.wait("online once awake", f"{BASE}/availability", "online", timeout=8)
    # aedes once dropped, for this subscriber, every retained message that the non-retained lines overtook.
    wanted = {f"{BASE}/{c}" for c, _ in CHANNELS} | {f"homeassistant/binary_sensor/{NODE}/{c}/config"
                                                    for c, _ in CHANNELS} | {f"{BASE}/lines"}
    if sub.latest(f"{BASE}/panel"):
        wanted.add(f"{BASE}/panel")

    def again():
        missing = wanted - {topic for _, topic, _ in sub.messages()[will:]}
        return not missing, f"missing {sorted(missing)}"
    wait_for("states, configs and lines again", again)
    t.run.proc.kill()
    t.run.proc.wait()
    sub.wait("offline after SIGKILL", f"{BASE}/availability", "offline", timeout=3)


def last_will_aedes(t):
    """The same against aedes."""
    last_will(t)


CODE = "000042"
# The panel's user: its own topics and discovery, its commands read only. Home Assistant's: everything read, and
# the panel's commands written. Anybody else: nothing. (docs/home-assistant.md has the same.)
ACL = f"""user panel
topic write rs232-phone-home/{NODE}/#
topic write homeassistant/+/{NODE}/#
topic read rs232-phone-home/{NODE}/panel/set

user ha
topic read rs232-phone-home/#
topic read homeassistant/#
topic write rs232-phone-home/{NODE}/panel/set
"""


def panel_commands(t):
    """Home Assistant's alarm panel: arm and disarm with the code as its template renders it, nothing from a user
    the ACL does not allow, the code in no log and no message, and a stale retained DISARM left on the broker does
    not disarm the panel when it comes back."""
    secret, code_file = os.path.join(t.run.work, "secret"), os.path.join(t.run.work, "code")
    for path, text in ((secret, "s3cret"), (code_file, CODE)):
        with open(path, "w") as f:
            f.write(text + "\n")
        os.chmod(path, 0o600)
    options = ("--code-file", code_file, "--mqtt-control", "--mqtt-password-file", secret)
    t.service(*options, user="panel")
    ha = t.subscribe(user="ha", password="ha-pw")
    ha.wait("armed_away at the start", f"{BASE}/panel", "armed_away")
    topic = f"homeassistant/alarm_control_panel/{NODE}/panel/config"
    wait_for("the panel's config", lambda: (ha.latest(topic) is not None, "none"))
    template = json.loads(ha.latest(topic)[2])["command_template"]

    def send(action, code, user="ha", password="ha-pw", retain=False):
        payload = template.replace("{{ action }}", action).replace("{{ code }}", code)
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(t.broker.port), "-u", user, "-P", password,
                        "-q", "1", "-t", f"{BASE}/panel/set", "-m", payload] + (["-r"] if retain else []), check=True)
    send("DISARM", CODE, "intruder", "in-pw")
    send("DISARM", "123456")
    t.run.wait_log("a wrong code refused", "event=command-refused by=mqtt reason=wrong-code")
    if ha.latest(f"{BASE}/panel")[2] != "armed_away":
        raise Failure("a user the ACL does not allow disarmed the panel")
    send("DISARM", CODE)
    ha.wait("disarmed", f"{BASE}/panel", "disarmed")
    send("ARM_AWAY", "None")
    ha.wait("armed again", f"{BASE}/panel", "armed_away")
    t.run.terminate()
    send("DISARM", CODE, retain=True)
    t.service(*options, user="panel")
    t.run.wait_log("the retained DISARM refused", "event=command-refused by=mqtt reason=retained")
    time.sleep(0.5)
    leaks = [m for m in ha.messages() if m[1] != f"{BASE}/panel/set" and ("123456" in m[2] or CODE in m[2])]
    if ha.latest(f"{BASE}/panel")[2] != "armed_away" or leaks or CODE in t.run.log() or "123456" in t.run.log():
        raise Failure(f"state {ha.latest(f'{BASE}/panel')}, the code in {leaks or t.run.log()[-600:]}")


def broker_restart(t):
    """Broker stopped and started again: lost and reconnected logged, state republished, no tick missed."""
    t.service()
    t.run.wait_log("connected", "event=mqtt-connected")
    t.broker.stop()
    t.run.wait_log("loss logged", "event=mqtt-lost")
    # Changes while the broker is away: every one is still read and logged.
    for command in ("dsr 1", "dsr 0", "dsr 1", "dcd 1"):
        t.run.ask(command)
        time.sleep(0.3)
    log = t.run.log()
    if log.count("event=line line=DSR level=high") != 2 or "event=line line=DCD level=high" not in log:
        raise Failure("line changes while the broker was away are missing from the log")
    t.run.expect_runs("scripts ran meanwhile", [("flood", "alarm"), ("flood", "alarm"), ("intrusion", "alarm")])
    t.broker.start()
    t.run.wait_log("reconnected", "event=mqtt-connected", count=2, timeout=10)
    # The republish may reach this subscriber live (no retain flag) or as the
    # broker's retained copy, depending on who is first after the restart.
    sub = t.subscribe()
    sub.wait("flood ON republished", f"{BASE}/flood", "ON")
    sub.wait("intrusion ON republished", f"{BASE}/intrusion", "ON")
    sub.wait("fire OFF republished", f"{BASE}/fire", "OFF")
    sub.wait("online again", f"{BASE}/availability", "online")
    # Once there, a late subscriber gets them from the broker, retained.
    late = t.subscribe()
    late.wait("flood ON kept by the broker", f"{BASE}/flood", "ON", retained=True)
    late.wait("online kept by the broker", f"{BASE}/availability", "online", retained=True)
    config = f"homeassistant/binary_sensor/{NODE}/flood/config"
    wait_for("config republished", lambda: (late.latest(config) is not None and late.latest(config)[0], "none"))
    if t.run.log().count("event=mqtt-lost") != 1:
        raise Failure("one loss, one mqtt-lost")


def no_stale_state_after_reconnect(t):
    """A change sent to a broker that hung and then died is not sent again after the reconnect: it would come after
    the state published on connecting and undo it."""
    t.service()
    t.run.wait_log("connected", "event=mqtt-connected")
    t.broker.proc.send_signal(signal.SIGSTOP)
    for command in ("dsr 1", "dsr 0"):  # published, never acknowledged
        t.run.ask(command)
        time.sleep(0.3)
    t.broker.proc.kill()
    t.broker.proc.wait()
    t.run.wait_log("loss logged", "event=mqtt-lost")
    t.run.ask("dsr 1")
    t.run.wait_log("flood alarm again", "event=alarm channel=flood", count=2)
    t.broker.start()
    t.run.wait_log("reconnected", "event=mqtt-connected", count=2, timeout=10)
    time.sleep(1)
    late = t.subscribe()
    late.wait("flood ON kept by the broker", f"{BASE}/flood", "ON", retained=True)
    time.sleep(1)
    late.wait("and still ON", f"{BASE}/flood", "ON")


def passwords(t):
    """A wrong password: a clear error, logged once, and alarms still run scripts; the right one from a file connects."""
    t.run.env["PHONE_HOME_MQTT_PASSWORD"] = "wrong"
    t.service(user="panel")
    t.run.wait_log("refusal logged", "event=mqtt-error")
    error = [line for line in t.run.log().splitlines() if "event=mqtt-error" in line][0]
    if "not authorised" not in error or "password" not in error:
        raise Failure(f"unclear error: {error}")
    t.run.ask("cts 1")
    t.run.expect_runs("the fire script runs all the same", [("fire", "alarm")])
    time.sleep(2.5)  # retries with back-off meanwhile: still one error
    if t.run.log().count("event=mqtt-error") != 1 or "event=mqtt-connected" in t.run.log():
        raise Failure("a refused password should be logged once and never connect")
    t.run.terminate()

    del t.run.env["PHONE_HOME_MQTT_PASSWORD"]
    secret = os.path.join(t.run.work, "secret")
    with open(secret, "w") as f:
        f.write("s3cret\n")
    os.chmod(secret, 0o644)
    t.run.start(t.run.args.service, "--port", "12", "--script-dir", t.run.scripts, "--mqtt", t.broker.url("panel"),
                "--mqtt-node", NODE, "--mqtt-password-file", secret)
    t.run.wait_log("connected with the password file", "event=mqtt-connected")
    t.run.wait_log("a file others can read is told", f'event=warning text="--mqtt-password-file \\"{secret}\\" can be '
                   'read by other users (mode 0644); make it chmod 640')
    sub = t.subscribe(user="panel", password="s3cret")
    sub.wait("fire ON after the restart", f"{BASE}/fire", "ON")


def command_lines(t):
    """Bad MQTT options exit 2 with the reason; a password never on the command line."""
    service = t.run.args.service
    cases = [
        (["--mqtt", "http://127.0.0.1"], "bad --mqtt"),
        (["--mqtt", "mqtt://panel:secret@127.0.0.1"], "no password in the URL"),
        (["--mqtt-node", "x"], "--mqtt-node needs --mqtt"),
        (["--mqtt", "mqtt://127.0.0.1", "--mqtt-ca", "/etc/hostname"], "mqtts"),
        (["--mqtt", "mqtt://127.0.0.1", "--mqtt-keepalive", "2"], "--mqtt-keepalive"),
        (["--mqtt", "mqtt://p@127.0.0.1", "--mqtt-password-file", "/nonexistent/pw"], "/nonexistent/pw"),
        (["--mqtt", "mqtt://127.0.0.1", "--mqtt-node", "a/b"], "bad --mqtt-node"),
        (["--mqtt", "mqtt://p@127.0.0.1", "--mqtt-password-file", "/dev/zero"], "not a regular file"),
        (["--mqtt", "mqtt://127.0.0.1", "--mqtt-control"], "--mqtt-control"),
    ]
    for options, text in cases:
        done = subprocess.run([service, "--port", "12", *options], env=t.run.env, capture_output=True, text=True,
                              timeout=20)
        if done.returncode != 2 or text not in done.stderr:
            raise Failure(f"{options}: status {done.returncode}, {done.stderr[:300]!r}")


def mqtt_errors(run):
    return [line for line in run.log().splitlines() if "event=mqtt-error" in line]


def tls_refusals(t):
    """mqtts to a broker whose certificate is refused: the error says why, names the broker and the CA file, and
    comes well before any timeout; a good certificate connects."""
    pki = Pki(t.run.work)
    broker = TlsBroker(t.run.args.mosquitto, t.run.work,
                       {"good": pki.good, "elsewhere": pki.elsewhere, "expired": pki.expired})
    t.extra.append(broker)
    cases = [
        # listener, CA file, what the error must say
        ("good", pki.other_ca, ["not trusted", "no CA in", "Test ca"]),
        ("elsewhere", pki.ca, ["for elsewhere.example, not localhost"]),
        ("expired", pki.ca, ["expired on 2020-01-02"]),
        ("plain", pki.ca, ["closed the connection during the TLS handshake", "TLS port"]),
    ]
    for listener, ca, texts in cases:
        broker_name = f"localhost:{broker.ports[listener]}"
        t.run.service("--mqtt", f"mqtts://{broker_name}", "--mqtt-ca", ca, "--mqtt-node", NODE)
        t.run.wait_log(f"{listener}: refusal logged", "event=mqtt-error", timeout=5)
        error = mqtt_errors(t.run)[0]
        for text in texts + [broker_name, ca if listener != "plain" else broker_name]:
            if text not in error:
                raise Failure(f"{listener}: {text!r} missing from {error}")
        if t.run.terminate() != 0:
            raise Failure(f"{listener}: SIGTERM: exit status not 0")
    t.run.service("--mqtt", f"mqtts://localhost:{broker.ports['good']}", "--mqtt-ca", pki.ca, "--mqtt-node", NODE)
    t.run.wait_log("the good certificate connects", "event=mqtt-connected")
    if mqtt_errors(t.run):
        raise Failure(f"errors on a good certificate: {mqtt_errors(t.run)}")


def silent_broker(t):
    """A listener that takes the connection and never answers: told as such within the keep-alive, not as an unknown
    error."""
    listener = socket.socket()
    t.extra.append(listener)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    port = listener.getsockname()[1]
    t.run.service("--mqtt", f"mqtt://127.0.0.1:{port}", "--mqtt-node", NODE, "--mqtt-keepalive", "5")
    t.run.wait_log("no answer told", "event=mqtt-error", timeout=9)
    error = mqtt_errors(t.run)[0]
    if f"127.0.0.1:{port} accepted the connection but did not answer the connect within 5 s" not in error:
        raise Failure(f"unclear: {error}")
    time.sleep(7)  # the next try fails the same way: still one error
    if len(mqtt_errors(t.run)) != 1 or "Unknown error" in t.run.log():
        raise Failure(f"errors: {mqtt_errors(t.run)}")


def each_cause_once(t):
    """Refused at first, then a broker with a certificate for another name on that port: both told, each once."""
    pki = Pki(t.run.work)
    port = free_port()
    t.run.service("--mqtt", f"mqtts://localhost:{port}", "--mqtt-ca", pki.ca, "--mqtt-node", NODE)
    t.run.wait_log("refusal told", "event=mqtt-error")
    if "Connection refused" not in mqtt_errors(t.run)[0]:
        raise Failure(f"first error: {mqtt_errors(t.run)[0]}")
    t.extra.append(TlsBroker(t.run.args.mosquitto, t.run.work, {"elsewhere": pki.elsewhere},
                             ports={"elsewhere": port}))
    # Retries after 1, 2, 4 s: the broker is there for the second or third.
    t.run.wait_log("the new cause told", "event=mqtt-error", count=2, timeout=10)
    if "for elsewhere.example, not localhost" not in mqtt_errors(t.run)[1]:
        raise Failure(f"second error: {mqtt_errors(t.run)[1]}")
    time.sleep(9)  # two more tries, same cause
    if len(mqtt_errors(t.run)) != 2:
        raise Failure(f"a cause told twice: {mqtt_errors(t.run)}")


def stop_during_lookup(t):
    """SIGTERM while the broker's name is being looked up from a name server that never answers: the outputs drop
    and the process ends within a second."""
    if os.geteuid() != 0:
        raise Failure("needs root: a mount namespace of its own and a name server on port 53")
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    t.extra.append(dns)
    # A loopback address of the test's own; the resolver asks port 53 only.
    address = f"127.53.{os.getpid() % 250 + 1}.{int(time.time()) % 250 + 1}"
    dns.bind((address, 53))
    resolv = os.path.join(t.run.work, "resolv.conf")
    with open(resolv, "w") as f:
        f.write(f"nameserver {address}\noptions timeout:5 attempts:2\n")
    # The service in a mount namespace of its own that sees this resolv.conf.
    t.run.start("unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"', "sh", resolv,
                t.run.args.service, "--port", "12", "--script-dir", t.run.scripts, "--dtr",
                "--mqtt", "mqtt://broker.phone-home-test.example", "--mqtt-node", NODE)
    t.run.wait_log("the port is opened", "event=opened")
    wait_for("DTR high", lambda: (t.run.ask("dtr?") == "1", "DTR low"))
    wait_for("the name server asked", lambda: (select.select([dns], [], [], 0)[0] != [], "no query"))
    t0 = time.monotonic()
    t.run.proc.send_signal(signal.SIGTERM)
    try:
        status = t.run.proc.wait(5)
    except subprocess.TimeoutExpired:
        raise Failure("SIGTERM did not end the service within 5 s")
    took = time.monotonic() - t0
    if t.run.ask("dtr?") != "0":
        raise Failure("DTR still high after SIGTERM")
    if status != 0 or took > 1.0 or "event=stop signal=15" not in t.run.log():
        raise Failure(f"status {status} after {took:.1f} s")


GROUPS = [discovery_and_states, normally_closed, last_will, last_will_aedes, panel_commands, broker_restart,
          no_stale_state_after_reconnect, passwords, command_lines, tls_refusals, silent_broker, each_cause_once,
          stop_during_lookup]
# Groups that need no plain broker of their own.
NO_BROKER = {tls_refusals, silent_broker, each_cause_once, stop_during_lookup}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for name in ("service", "app", "ctl", "preload", "mosquitto", "aedes-dir"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--only", action="append")
    args = parser.parse_args()
    users = {"panel": "s3cret", "ha": "ha-pw", "intruder": "in-pw"}

    def setup(group):
        if group is last_will_aedes:
            return Setup(args, group.__name__, broker="aedes")
        return Setup(args, group.__name__, users=users if group in (passwords, panel_commands) else None,
                     broker=group not in NO_BROKER, acl=ACL if group is panel_commands else None)
    return run_groups(GROUPS, args.only, setup, "mqtt")


if __name__ == "__main__":
    sys.exit(main())
