// An independent check of a QR bill's payload, as a QR code carries it:
//   node qr_bill_check.js payload.txt
// The payload's lines are read into the swissqrbill data (creditor, debtor, amount,
// currency, reference, message); swissqrbill validates them and writes its own
// payload of them, which must be the same text. Prints "valid" or the reason.
import fs from "node:fs";

const [input] = process.argv.slice(2);
if (!input) {
  console.error("usage: node qr_bill_check.js payload.txt");
  process.exit(2);
}
// Not among the package's exports: the generator that the bill's QR code encodes.
const { generateQRData } = await import(
  new URL("../node_modules/swissqrbill/lib/esm/shared/qr-code.js", import.meta.url)
);
const payload = fs.readFileSync(input, "utf8");
const lines = payload.split("\n");
const fail = (reason) => {
  console.log("invalid: " + reason);
  process.exit(1);
};
if (lines.length !== 31) fail(`${lines.length} lines instead of 31`);
if (lines[0] !== "SPC" || lines[1] !== "0200" || lines[2] !== "1") fail("header");
if (lines[30] !== "EPD") fail("trailer");
if (lines.slice(11, 18).some((line) => line !== "")) fail("ultimate creditor not empty");
// The characters the guidelines permit: Basic Latin, Latin-1 Supplement, Latin
// Extended-A, four Romanian letters and the euro sign.
lines.forEach((line, at) => {
  if (!/^[\u0020-\u007E\u00A0-\u017F\u0218-\u021B\u20AC]*$/u.test(line))
    fail(`character outside the permitted set at line ${at + 1}: ${JSON.stringify(line)}`);
});

const party = (at) => {
  if (lines[at] !== "S") fail(`address type ${JSON.stringify(lines[at])} at line ${at + 1}`);
  const out = {
    name: lines[at + 1],
    address: lines[at + 2],
    zip: lines[at + 4],
    city: lines[at + 5],
    country: lines[at + 6],
  };
  if (lines[at + 3] !== "") out.buildingNumber = lines[at + 3];
  for (const key of ["name", "zip", "city"]) if (out[key] === "") fail(`empty ${key} at line ${at + 1}`);
  if (!/^[A-Z]{2}$/.test(out.country)) fail(`country ${JSON.stringify(out.country)}`);
  return out;
};

const data = { currency: lines[19], creditor: { account: lines[3], ...party(4) } };
if (lines[18] !== "") data.amount = Number(lines[18]);
if (lines.slice(20, 27).some((line) => line !== "")) data.debtor = party(20);
if (lines[27] === "QRR" || lines[27] === "SCOR") data.reference = lines[28];
else if (lines[27] !== "NON" || lines[28] !== "") fail("reference type");
if (lines[29] !== "") data.message = lines[29];

try {
  const regenerated = generateQRData(data);
  if (regenerated !== payload) fail("swissqrbill writes another payload:\n" + regenerated);
} catch (error) {
  fail(error.message);
}
console.log("valid");
