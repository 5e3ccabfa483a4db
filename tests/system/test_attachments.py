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


if __name__ == "__main__":
    clients.skip_unless_built(clients.system())
    unittest.main(verbosity=2)
