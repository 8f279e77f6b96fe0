#!/usr/bin/env python3
"""Computes the HALVERN-HMAC-SHA256 known answer of client_test.cpp with Python's own hashlib
and hmac, apart from the C++ signer. Run: python3 sign_v3.py > sign_v3.json"""
import datetime
import hashlib
import hmac
import json

secret_id = "AKIDcxTEST1234567890EXAMPLE"
secret_key = "Sk9sZWN4dGVzdGtleTEyMzQ1Njc4OTA="
service = "dravo"
host = "dravo.api.example.test"
action = "MAReportJobProgress"
version = "2018-03-19"
# 2019-02-25 23:00:00 UTC: already 2019-02-26 in a zone eight hours east of UTC.
timestamp = 1551135600
payload = '{"JobId":"job-1","Progress":42}'
content_type = "application/json"

hashed_payload = hashlib.sha256(payload.encode()).hexdigest()
canonical_headers = "content-type:%s\nhost:%s\n" % (content_type, host)
signed_headers = "content-type;host"
canonical_request = "POST\n/\n\n%s\n%s\n%s" % (canonical_headers, signed_headers, hashed_payload)
date = datetime.datetime.fromtimestamp(timestamp, datetime.timezone.utc).strftime("%Y-%m-%d")
scope = "%s/%s/halvern_request" % (date, service)
string_to_sign = "HALVERN-HMAC-SHA256\n%d\n%s\n%s" % (
    timestamp, scope, hashlib.sha256(canonical_request.encode()).hexdigest())


def mac(key, msg):
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


k_date = mac(("HALVERN" + secret_key).encode(), date)
k_service = mac(k_date, service)
k_signing = mac(k_service, "halvern_request")
signature = hmac.new(k_signing, string_to_sign.encode(), hashlib.sha256).hexdigest()
authorization = "HALVERN-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
    secret_id, scope, signed_headers, signature)

print(json.dumps({
    "secret_id": secret_id, "secret_key": secret_key, "service": service, "host": host,
    "action": action, "version": version, "timestamp": timestamp, "payload": payload,
    "content_type": content_type, "date": date, "canonical_request": canonical_request,
    "credential_scope": scope, "string_to_sign": string_to_sign, "signature": signature,
    "authorization": authorization,
}, indent=2))
