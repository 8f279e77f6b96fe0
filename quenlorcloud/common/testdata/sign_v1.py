#!/usr/bin/env python3
"""Computes the older HmacSHA256 known answer of client_test.cpp with Python's own hmac,
hashlib, base64 and urllib, apart from the C++ signer. Run: python3 sign_v1.py > sign_v1.json"""
import base64
import hashlib
import hmac
import json
import urllib.parse

secret_id = "AKIDcxTEST1234567890EXAMPLE"
secret_key = "Sk9sZWN4dGVzdGtleTEyMzQ1Njc4OTA="
host = "cvm.example.test"
params = {
    "Region": "",
    "Version": "2018-03-19",
    "Action": "MAReportJobProgress",
    "Timestamp": "1551135600",
    "Nonce": "12345",
    "RequestClient": "cx-cloudapi-cpp/1.0",
    "Language": "zh-CN",
    "JobId": "job 1&2",
    "Progress": "42",
    "SecretId": secret_id,
    "SignatureMethod": "HmacSHA256",
}
keys = sorted(params, key=lambda k: k.encode())
string_to_sign = "POST" + host + "/" + "?" + "&".join("%s=%s" % (k, params[k]) for k in keys)
signature = base64.b64encode(hmac.new(secret_key.encode(), string_to_sign.encode(), hashlib.sha256).digest()).decode()
params["Signature"] = signature
keys = sorted(params, key=lambda k: k.encode())
body = "&".join("%s=%s" % (urllib.parse.quote_plus(k, safe="-_.~"), urllib.parse.quote_plus(params[k], safe="-_.~"))
                for k in keys)
print(json.dumps({"host": host, "string_to_sign": string_to_sign, "signature": signature, "body": body}, indent=2))
