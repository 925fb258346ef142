"""Test double of the cloud service the program talks to.

One module per service of the cloud side; they share one `CloudState`:
  deployment   reads the program's deployment file (built-in key, cloud host)
  textcipher   the built-in-key text cipher and the modified base64
  tlsca        the double's own test CA and server certificate
  state        pairings, keys, connection ids, sequences, request log, knobs
  request_api  the HTTPS request API (/dev/<name>?<cipher>, /dev/install.php)
  control      the test-control endpoint (/control/...) on the same server
Later services (cloud link, address servers, relay) add a module each and are
started from cloud_double.py beside the request API.
"""
