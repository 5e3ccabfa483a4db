#!/usr/bin/python3
"""SOAP with attachments end to end: a 100 MB query attachment and an
answer attachment, both rebuilt byte for byte at the other end."""
import re
import unittest

import clients

QUERY_BYTES = 100 * 1024 * 1024
ANSWER_BYTES = 3 * 1024 * 1024 + 17


class Attachments(unittest.TestCase):
    def test_large_query_attachment_and_answer_attachment(self):
        answer = clients.post_with_attachment(QUERY_BYTES, ANSWER_BYTES)
        self.assertEqual(answer.status, 200)
        self.assertFalse(answer.is_fault(), answer)
        parts = clients.split_multipart(answer)
        self.assertEqual(len(parts), 2, answer.headers)
        soap, attachment = parts
        # What the adapter received, as it reports it.
        reported = re.findall(rb"<sha256>([0-9a-f]+)</sha256><bytes>(\d+)</bytes>", soap)
        self.assertEqual(reported, [(clients.pattern_sha256(QUERY_BYTES).encode(),
                                     str(QUERY_BYTES).encode())])
        # What the consumer received.
        self.assertEqual(len(attachment), ANSWER_BYTES)
        self.assertEqual(clients.hashlib.sha256(attachment).hexdigest(),
                         clients.pattern_sha256(ANSWER_BYTES))
        for side in ("p", "c"):
            ok, why = clients.verify_chain(side)
            self.assertTrue(ok, why)
            self.assertTrue(clients.logged_messages(side))

    def test_xop_root_keeps_its_start_info_both_ways(self):
        # An XOP root is described by the document's start-info: the adapter
        # gets it with the query, and the consumer with the adapter's answer
        # in kind.  start goes on neither way: the first part is the SOAP
        # part that was signed.
        answer = clients.post_with_attachment(
            5000, 3000, root_type='application/xop+xml; charset=UTF-8; type="text/xml"',
            params='type="application/xop+xml"; start="<soap>"; start-info="text/xml"')
        self.assertEqual(answer.status, 200)
        self.assertFalse(answer.is_fault(), answer)
        soap, attachment = clients.split_multipart(answer)
        received = re.search(rb"<type>([^<]*)</type>", soap)
        self.assertTrue(received, soap)
        self.assertRegex(received.group(1),
                         rb'^multipart/related; type="application/xop\+xml"; '
                         rb'start-info="text/xml"; boundary="[^"]+"$')
        answered = answer.headers.get("Content-Type", "")
        self.assertRegex(answered, r'^multipart/related; type="application/xop\+xml"; '
                                   r'start-info="text/xml"; boundary="[^"]+"$')
        self.assertEqual(len(attachment), 3000)
        self.assertEqual(clients.hashlib.sha256(attachment).hexdigest(),
                         clients.pattern_sha256(3000))


if __name__ == "__main__":
    clients.skip_unless_built(clients.system())
    unittest.main(verbosity=2)
