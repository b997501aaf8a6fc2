// An independent renderer of the Swiss QR bill, for comparing our bill with it:
//   node qr_bill_peer.js bill.json out.pdf
// bill.json holds the swissqrbill data (creditor, debtor, amount, currency,
// reference, message); the bill is drawn at the bottom of one A4 page, in German,
// with the scissors on the separator lines.
import fs from "node:fs";
import PDFDocument from "pdfkit";
import { SwissQRBill } from "swissqrbill/pdf";

const [input, output] = process.argv.slice(2);
if (!input || !output) {
  console.error("usage: node qr_bill_peer.js bill.json out.pdf");
  process.exit(2);
}
const data = JSON.parse(fs.readFileSync(input, "utf8"));
const pdf = new PDFDocument({ size: "A4", autoFirstPage: true });
const stream = fs.createWriteStream(output);
pdf.pipe(stream);
new SwissQRBill(data, { language: "DE", scissors: true, outlines: true }).attachTo(pdf);
pdf.end();
stream.on("finish", () => process.exit(0));
