#!/usr/bin/python3
"""One query end to end, both header dialects, meta-services on both sides,
deferred queries and the faults a consumer can meet.  Run inside a harness:
  tools/kavosys.py run - -- /usr/bin/python3 tests/system/test_road.py"""
import glob
import os
import subprocess
import unittest

import clients
from clients import CONSUMER, PRODUCER, post, tvn_envelope, lookup_body


class Road(unittest.TestCase):
    def assert_logged_both_sides(self, query_id):
        for side in ("p", "c"):
            self.assertTrue(clients.logged_with(side, query_id),
                            "no record of %s in the %s side's log" % (query_id, side))
            ok, why = clients.verify_chain(side)
            self.assertTrue(ok, why)

    def test_zeep_newer_dialect_answer_is_signed_and_logged_on_both_sides(self):
        query_id = clients.new_id()
        proxy = clients.zeep_client()
        answer = proxy.lookup(request={"code": "777"},
                              _soapheaders=clients.tvn_headers("prod.lookup.v1",
                                                               query_id=query_id))
        self.assertEqual(clients.answer_name(answer), "Jane Doe 777")
        self.assert_logged_both_sides(query_id)

    def test_suds_legacy_dialect(self):
        query_id = clients.new_id()
        answer = clients.suds_lookup("555", query_id=query_id)
        self.assertEqual(answer.cargo, "Jane Doe 555")
        self.assert_logged_both_sides(query_id)

    def test_curl_posts_a_query(self):
        pki = clients.system().pki
        query_id = clients.new_id()
        body = tvn_envelope("prod.lookup.v1", lookup_body("31"), query_id=query_id)
        out = subprocess.run(
            ["curl", "-sS", "--cacert", pki.path("ca"), "--cert", pki.path("is-cons"),
             "--key", pki.path("is-cons", "key"), "-H", "Content-Type: text/xml",
             "--data-binary", "@-", clients.system().url()],
            input=body, stdout=subprocess.PIPE, check=True).stdout
        self.assertIn(b"Jane Doe 31", out)
        self.assert_logged_both_sides(query_id)

    def test_meta_services_of_the_consumer_side(self):
        # Answered by askgate from the directory.
        fingerprint = clients.system().pki.fingerprint(PRODUCER)
        for body, expected in (
                ("<tvn:listProducers/>", "<name>%s</name>" % PRODUCER),
                ("<tvn:listConsumers/>", "<name>%s</name>" % CONSUMER),
                ("<tvn:listGroups/>", "<name>partners</name>"),
                ("<tvn:getProducerData><tvn:request>%s</tvn:request></tvn:getProducerData>"
                 % PRODUCER, "<certHash>%s</certHash>" % fingerprint)):
            with self.subTest(body=body):
                answer = post(tvn_envelope(None, body))
                self.assertFalse(answer.is_fault(), answer)
                self.assertIn(expected, answer.text)

    def test_meta_services_of_the_producer_side(self):
        # Answered by servgate itself, through askgate.
        for method, body, expected in (
                ("allowedMethods", "<tns:allowedMethods/>", "<item>prod.lookup.v1</item>"),
                ("getMethods", "<tns:getMethods/>", "<item>prod.attach.v1</item>"),
                ("getState", "<tns:getState/>", "<response>0</response>"),
                ("getProducerACL", "<tns:getProducerACL/>", "<party>%s</party>" % CONSUMER),
                ("getServiceACL", "<tvn:getServiceACL><tvn:request>prod.slow.v1</tvn:request>"
                 "</tvn:getServiceACL>", "<party>partners</party>")):
            with self.subTest(method=method):
                answer = post(tvn_envelope("%s.%s" % (PRODUCER, method), body))
                self.assertFalse(answer.is_fault(), answer)
                self.assertIn(expected, answer.text)


class Faults(unittest.TestCase):
    """Each road that ends in a SOAP fault, in the client's dialect, with no
    answer logged for it."""

    def test_adapter_fault_reaches_zeep_as_a_soap_fault(self):
        import zeep.exceptions
        with self.assertRaises(zeep.exceptions.Fault) as caught:
            clients.zeep_call("fail", code="1")
        self.assertIn("refuses", str(caught.exception.message) + str(caught.exception.detail))
        # The same fault as the newer dialect writes it, and not logged.
        query_id = clients.new_id()
        answer = post(tvn_envelope("prod.fail.v1", lookup_body(method="fail"),
                                   query_id=query_id))
        self.assertTrue(answer.is_fault(), answer)
        self.assertIn("Server.Adapter.Refused", answer.text)
        self.assertFalse(clients.logged_with("c", query_id))

    def test_refused_callers(self):
        cases = (
            # consumer, client certificate, HTTPS, what the fault says, why
            ("stranger", "is-stranger", True, "Server.Producer.NotAllowed",
             "not in the producer's ACL"),
            (CONSUMER, None, True, "certificate is missing",
             "no client certificate where one is required"),
            ("stranger", "is-cons", True, "this certificate is not authorized",
             "the certificate is pinned for another consumer"),
            (CONSUMER, None, False, "http connections not allowed",
             "plain HTTP where HTTPS is required"),
        )
        for consumer, cert, https, says, why in cases:
            with self.subTest(why=why):
                query_id = clients.new_id()
                answer = post(tvn_envelope("prod.lookup.v1", lookup_body(),
                                           consumer=consumer, query_id=query_id),
                              cert=cert, https=https)
                self.assertTrue(answer.is_fault(), answer)
                self.assertIn(says, answer.text)
                self.assertIn(clients.TVN, answer.text)
                self.assertNotIn("Jane Doe", answer.text)
                self.assertFalse(clients.logged_with("c", query_id))

    def test_adapter_fault_reaches_suds_as_a_soap_fault(self):
        from suds import WebFault
        query_id = clients.new_id()
        with self.assertRaises(WebFault) as caught:
            clients.suds_lookup("1", method="fail", query_id=query_id)
        self.assertIn("refuses", str(caught.exception.fault.faultstring))
        self.assertFalse(clients.logged_with("c", query_id))

    def test_group_acl_lets_a_member_in(self):
        # "stranger" is in no user ACL; its group "partners" (membership
        # signed by the CA in the directory) may call the slow query.
        query_id = clients.new_id()
        answer = post(tvn_envelope("prod.slow.v1", lookup_body(method="slow", seconds=1),
                                   consumer="stranger", query_id=query_id),
                      cert="is-stranger")
        self.assertIn("slow answer", answer.text)
        self.assertTrue(clients.logged_with("p", query_id))

    def test_producer_down_then_back(self):
        sys_ = clients.system()
        sys_.stop_servgate()
        try:
            answer = post(tvn_envelope("prod.lookup.v1", lookup_body()))
            self.assertTrue(answer.is_fault(), answer)
            self.assertIn("cannot connect to host", answer.text)
        finally:
            sys_.start_servgate()
        answer = post(tvn_envelope("prod.lookup.v1", lookup_body("back")))
        self.assertIn("Jane Doe back", answer.text)


class Deferred(unittest.TestCase):
    def replay(self, message_dir):
        """What the outside sender does: one askgate --proc-async run."""
        sys_ = clients.system()
        body = clients.read(os.path.join(message_dir, "message"))
        ctype = clients.read(os.path.join(message_dir, "content-type")).decode().strip()
        start = body.find(b"<")
        if not ctype.lower().startswith("multipart") and start > 0:
            body = body[start:]  # a stored header block goes to the CGI variables
        env = sys_.env("c")
        env.update(REQUEST_METHOD="POST", CONTENT_TYPE=ctype, CONTENT_LENGTH=str(len(body)),
                   HTTPS="on", SSL_CLIENT_CERT=clients.read(sys_.pki.path("is-cons")).decode(),
                   GATEWAY_INTERFACE="CGI/1.1")
        return subprocess.run([sys_.binary("askgate"), "--proc-async"], input=body,
                              stdout=subprocess.PIPE, env=env)

    def test_queued_then_replayed_in_order(self):
        ids = [clients.new_id() for _ in range(2)]
        for n, query_id in enumerate(ids):
            answer = post(tvn_envelope("prod.lookup.v1", lookup_body("late%d" % n),
                                       query_id=query_id, asynchronous=True))
            self.assertFalse(answer.is_fault(), answer)
            self.assertNotIn("Jane Doe", answer.text)
            self.assertFalse(clients.logged_with("p", query_id))
        queue = os.path.join(clients.system().top("c"), "var/spool/async", PRODUCER, "messages")
        stored = sorted(glob.glob(os.path.join(queue, "[0-9]*")),
                        key=lambda d: int(os.path.basename(d)))
        self.assertEqual(len(stored), 2)
        for n, message_dir in enumerate(stored):
            result = self.replay(message_dir)
            self.assertEqual(result.returncode, 0, result.stdout)
            self.assertIn(b"Jane Doe late%d" % n, result.stdout)
        records = clients.logged_messages("p")
        positions = [max(i for i, m in enumerate(records) if q.encode() in m) for q in ids]
        self.assertLess(positions[0], positions[1])


if __name__ == "__main__":
    clients.skip_unless_built(clients.system())
    unittest.main(verbosity=2)
