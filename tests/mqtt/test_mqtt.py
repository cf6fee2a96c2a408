#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The service publishing to a real broker: Debian's mosquitto on 127.0.0.1
with a free port and a configuration of the test's own, the service a real
process on the virtual device (the helpers of tests/service), and
mosquitto_sub as the subscriber.

Prints "N passed, N failed" at the end.
"""

import argparse
import json
import os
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
CHANNELS = [("fire", "smoke"), ("flood", "moisture"), ("intrusion", "opening")]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """One mosquitto of the test's own; stopped by its pid only."""

    def __init__(self, program, work, users=None):
        self.program = program
        self.port = free_port()
        self.conf = os.path.join(work, "mosquitto.conf")
        self.log_path = os.path.join(work, "mosquitto.log")
        lines = [f"listener {self.port} 127.0.0.1", "persistence false", "log_dest stderr"]
        if users:
            passwords = os.path.join(work, "passwords")
            for i, (user, password) in enumerate(users.items()):
                subprocess.run(["mosquitto_passwd", "-b"] + (["-c"] if i == 0 else []) + [passwords, user, password],
                               check=True, capture_output=True)
            # mosquitto started as root reads it as its own user.
            os.chmod(passwords, 0o644)
            lines += ["allow_anonymous false", f"password_file {passwords}"]
        else:
            lines.append("allow_anonymous true")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = None
        self.start()

    def start(self):
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen([self.program, "-c", self.conf], stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=log)

        def listening():
            if self.proc.poll() is not None:
                raise Failure(f"mosquitto ended with {self.proc.returncode}: {open(self.log_path).read()[-500:]}")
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
    def __init__(self, args, name, users=None):
        self.run = Run(args, name)
        self.broker = Broker(args.mosquitto, self.run.work, users)
        self.subscribers = []

    def subscribe(self, **kwargs):
        s = Subscriber(self.broker, self.run.work, f"sub{len(self.subscribers)}", **kwargs)
        self.subscribers.append(s)
        return s

    def service(self, *options, user=None):
        self.run.service("--mqtt", self.broker.url(user), "--mqtt-node", NODE, *options)

    def stop(self, keep):
        for s in self.subscribers:
            s.stop()
        if keep:
            print(f"    broker: {open(self.broker.log_path).read()[-800:]}")
        self.broker.stop()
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
                    "payload_off": "OFF", "availability_topic": f"{BASE}/availability"}
        if not retained or {k: config.get(k) for k in expected} != expected:
            raise Failure(f"{channel} config (retained {retained}): {config}")
        if config["device"]["sw_version"] == "" or not config["device"]["identifiers"]:
            raise Failure(f"device block: {config['device']}")
        late.wait(f"{channel} state", f"{BASE}/{channel}", "OFF", retained=True)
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


def last_will(t):
    """A hung service goes offline (keep-alive 5 s; mosquitto takes 1.5 of them plus its own check period), online
    again when it wakes; SIGKILL: offline at once."""
    t.service("--mqtt-keepalive", "5")
    t.run.wait_log("connected", "event=mqtt-connected")
    sub = t.subscribe()
    sub.wait("online", f"{BASE}/availability", "online")
    t.run.proc.send_signal(signal.SIGSTOP)
    try:
        sub.wait("offline from the last will", f"{BASE}/availability", "offline", timeout=5 * 3)
    finally:
        t.run.proc.send_signal(signal.SIGCONT)
    sub.wait("online once awake", f"{BASE}/availability", "online", timeout=8)
    t.run.proc.kill()
    t.run.proc.wait()
    sub.wait("offline after SIGKILL", f"{BASE}/availability", "offline", timeout=3)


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
    t.run.start(t.run.args.service, "--port", "12", "--script-dir", t.run.scripts, "--mqtt", t.broker.url("panel"),
                "--mqtt-node", NODE, "--mqtt-password-file", secret)
    t.run.wait_log("connected with the password file", "event=mqtt-connected")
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
    ]
    for options, text in cases:
        done = subprocess.run([service, "--port", "12", *options], env=t.run.env, capture_output=True, text=True,
                              timeout=20)
        if done.returncode != 2 or text not in done.stderr:
            raise Failure(f"{options}: status {done.returncode}, {done.stderr[:300]!r}")


GROUPS = [discovery_and_states, last_will, broker_restart, passwords, command_lines]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for name in ("service", "app", "ctl", "preload", "mosquitto"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--only", action="append")
    args = parser.parse_args()
    users = {"panel": "s3cret"}
    return run_groups(GROUPS, args.only,
                      lambda group: Setup(args, group.__name__, users=users if group is passwords else None), "mqtt")


if __name__ == "__main__":
    sys.exit(main())
