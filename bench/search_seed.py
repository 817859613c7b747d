#!/usr/bin/python3
"""Seeds one owner for bench/search.sh over HTTP, with bulk requests: the schema, then
CONTACTS contacts (email, city, age, score) and NOTES notes of about 500 characters of text
drawn from a vocabulary with a Zipf-like spread, HITS of which hold the word "dentist".

Usage: search_seed.py <base URL> <owner> <key> <contacts> <notes> <hits>
"""
import json
import random
import sys
import urllib.request

base, owner, key = sys.argv[1:4]
contacts, notes, hits = map(int, sys.argv[4:7])
random.seed(7)

CITIES = ["Lyon", "Porto", "Tartu", "Graz", "Leeds", "Aarhus", "Bergen", "Cork", "Turin", "Ghent"] * 5
CITIES = [f"{city}{i // 10}" for i, city in enumerate(CITIES)]
SYLLABLES = ["ka", "lo", "mi", "ten", "ra", "su", "vel", "dor", "an", "is", "pe", "tur", "on", "bri",
             "mar", "cel", "no", "fa", "gi", "ust"]
VOCABULARY = sorted({"".join(random.choice(SYLLABLES) for _ in range(random.randint(1, 3)))
                     for _ in range(6000)} - {"dentist"})
WEIGHTS = [1.0 / (rank + 1) for rank in range(len(VOCABULARY))]


def post(endpoint, payload):
    body = json.dumps({"auth": {"type": "ClientAuth", "databaseKey": key}, "payload": payload})
    request = urllib.request.Request(f"{base}/v3/{owner}/{endpoint}", data=body.encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=600) as answer:
        return json.loads(answer.read())


def declare(item_type, name, value_type):
    post("create_item", {"type": "ItemPropertySchema", "itemType": item_type,
                         "propertyName": name, "valueType": value_type})


def text(with_hit):
    words = random.choices(VOCABULARY, WEIGHTS, k=90)
    if with_hit:
        words[random.randrange(len(words))] = "dentist"
    out, length = [], 0
    for word in words:
        if length > 500:
            break
        out.append(word)
        length += len(word) + 1
    return " ".join(out).capitalize() + "."


for name, value_type in [("email", "Text"), ("city", "Text"), ("age", "Integer"),
                         ("score", "Real")]:
    declare("Contact", name, value_type)
declare("Note", "content", "Text")
declare("Note", "tag", "Text")
post("full_text_properties", {"properties": ["content"]})

batch = 5000
for start in range(0, contacts, batch):
    post("bulk", {"createItems": [
        {"type": "Contact", "email": f"user{i}@example.org", "city": random.choice(CITIES),
         "age": random.randint(18, 90), "score": round(random.random() * 100, 2)}
        for i in range(start, min(start + batch, contacts))]})
hit_notes = set(random.sample(range(notes), hits))
batch = 1000
for start in range(0, notes, batch):
    post("bulk", {"createItems": [
        {"type": "Note", "content": text(i in hit_notes), "tag": random.choice(CITIES)}
        for i in range(start, min(start + batch, notes))]})
