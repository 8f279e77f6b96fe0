# Computes the signature vectors of s3client_test.cpp with an independent signer (botocore).
# Run once by hand: python3 sigv4_vectors.py
import datetime
from unittest import mock

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
creds = Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")
cases = [
    ("GET", "https://examplebucket.s3.amazonaws.com/?encoding-type=url&marker=a%20b%2Bc%25&max-keys=1000&prefix=photos%2F",
     {}, "us-east-1"),
    ("GET", "http://127.0.0.1:4568/bucket/photos/a%20b%2B%C3%BC.jpg", {"Range": "bytes=0-99"}, "virtual-region"),
    ("HEAD", "https://s3.eu-west-1.amazonaws.com/bk/dir/key~1", {}, "eu-west-1"),
]
fixed = datetime.datetime(2013, 5, 24, 0, 0, 0)
for method, url, headers, region in cases:
    req = AWSRequest(method=method, url=url, headers=dict(headers))
    req.headers["X-Amz-Content-SHA256"] = EMPTY
    auth = S3SigV4Auth(creds, "s3", region)
    with mock.patch("botocore.auth.get_current_datetime", return_value=fixed):
        auth.add_auth(req)
    signed = req.headers["Authorization"]
    del req.headers["Authorization"]
    canonical = auth.canonical_request(req)
    req.headers["Authorization"] = signed
    print(method, url, region)
    print(repr(canonical))
    print(req.headers["Authorization"])
    print()
