#!/usr/bin/python3
"""Stores one quote for the named user straight into a backend's SQLite file.

The browser tests need a quote before the quote pages can make one; the columns are
enciphered with the data key the backend was started with.
Usage: seed_quote.py DATABASE KEY_TEXT USERNAME [components]  (prints the new quote's id)
With "components" the position is a calculation group with its parameters as components.
"""
import base64
import datetime
import hashlib
import json
import sqlite3
import sys

from cryptography.fernet import Fernet

database, key_text, username = sys.argv[1:4]
with_components = sys.argv[4:5] == ["components"]
cipher = Fernet(base64.urlsafe_b64encode(hashlib.sha256(key_text.encode()).digest()))


def enc(value):
    if not isinstance(value, str):
        value = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    return cipher.encrypt(value.encode()).decode()


items = [{"item_kind": "article", "name": "Broschüre A4, 16 Seiten", "quantity": 500,
          "unit_label": "Stück", "unit_price": 0.2, "line_total": 100.0, "components": []}]
if with_components:
    items[0]["is_calculation_group"] = True
    items[0]["components"] = [
        {"parameter_id": 1, "name": "Druckbogenberechnung Offsetdruck", "category": "Druckvorstufe",
         "type": "Nutzenberechnung", "quantity": 32, "unit_label": "Ausgangseinheiten"},
        {"parameter_id": 2, "name": "Falzen", "category": "Weiterverarbeitung", "type": "Zeitberechnung",
         "quantity": 1.5, "unit_label": "Stunden"},
    ]
details = {"subject": "Broschüre Frühling", "customer_email": "info@muster.ch",
           "tax_mode": "vat_registered", "tax_rate": 8.1, "calculation_subtotal": 100.0,
           "payment_terms": "30 Tage netto"}
with sqlite3.connect(database, timeout=30) as db:
    (owner,) = db.execute("SELECT id FROM zavovez_users WHERE username = ?", (username,)).fetchone()
    cursor = db.execute(
        "INSERT INTO zavovez_quotes (owner_id, number, customer_encrypted, title_encrypted,"
        " quantity_encrypted, currency_encrypted, items_encrypted, total_encrypted,"
        " status_encrypted, details_encrypted, created_at)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        (owner, "OFF-2026-0001", enc("Muster Druck AG"), enc("Broschüre"), enc("500.0"),
         enc("CHF"), enc(items), enc("100.0"), enc("Entwurf"), enc(details),
         datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")))
    print(cursor.lastrowid)
